// Authenticating what comes back from files. A graph file may come from
// anyone, so its object code is linked, and its derivative records used, only
// when they carry a MAC made under this user's secret (keyed BLAKE3). A
// kernel's MAC covers everything that decides what its code computes: the
// host, the link name, the want, the code-generation settings, the program
// (its shape and its program_bytes) and the code. It travels
// appended to the kernel's symbol text ("link#hex"), so the file format stays
// as it is and the link name never depends on it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "libzuv/jit/compiler.h"
#include "zuv/jit/kernel.h"

namespace zuv::jit {

using Mac = std::array<std::uint8_t, 32>;
using Secret = std::array<std::uint8_t, 32>;

// BLAKE3 in its keyed mode (a MAC under `key`) of the concatenation of `parts`.
Mac keyed_hash(Secret const& key, std::initializer_list<std::span<std::uint8_t const>> parts);

// Compares in time independent of where the two differ.
bool same_mac(Mac const& x, Mac const& y);

// $XDG_CACHE_HOME/zuv when that is an absolute path, else $HOME/.cache/zuv
// (the password database's home when HOME is unset); empty when unknown.
std::filesystem::path secret_folder();

// The secret kept in `folder`/kernel.key, created on first need: the folder
// owner-only (0700), the file owner-only (0600) and created atomically, so
// concurrent first uses agree. None when it cannot be kept that way: a folder
// or file of another owner, or open to others, or unreadable.
std::optional<Secret> load_secret(std::filesystem::path const& folder);

// load_secret(secret_folder()), once per process.
std::optional<Secret> const& user_secret();

Mac kernel_mac(Secret const& secret, std::string_view host, std::string_view link, KernelLabel const& label,
               rt::Graph<double> const& program, std::span<std::byte const> code);

// "link#" and the MAC in lower-case hex.
std::string seal_symbol(std::string_view link, Mac const& mac);

struct SealedSymbol {
  std::string_view link;
  std::optional<Mac> mac;  // none when the text carries no well-formed MAC
};
SealedSymbol split_symbol(std::string_view symbol);

}  // namespace zuv::jit
