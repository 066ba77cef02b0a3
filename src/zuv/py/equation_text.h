// Equations from source text, one output per text.
#pragma once

#include <pybind11/pybind11.h>

#include <span>
#include <string>
#include <vector>

#include "zuv/py/persistence.h"

namespace zuv::py {

// Parses every text and builds one equation over them; refusals of the parser
// are raised as they come, an inconsistent parse as bad_syntax.
pybind11::object equation_from_sources(std::span<std::string const> texts, CachePath const& cache, bool remember);

// The texts of an iterable of str, bytes or bytearray (a list, tuple, set,
// generator, dict view, map or zip); TypeError for any other item.
std::vector<std::string> source_texts(pybind11::handle sources);

}  // namespace zuv::py
