// Internal checks: a broken invariant is a fault in zuv, never in the user's
// input, so it is not a refusal (errc) but an InternalError naming the file,
// line and condition. ZUV_ASSERT is for checks that cost a comparison or so and
// is always on; ZUV_ASSERT_LINEAR walks data and runs only without NDEBUG.
#pragma once

#include <source_location>
#include <stdexcept>
#include <string_view>

#include "zuv/rt/format.h"

namespace zuv {

// Never a refusal: the Python module raises it as SystemError, not zuv.Error.
class InternalError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// The prefix of every InternalError's message, so that a failure carried as
// text (a background compilation's) can still be told apart.
inline constexpr std::string_view internal_error_prefix = "zuv internal error";

[[noreturn]] inline void internal_error(std::string_view condition,
                                        std::source_location where = std::source_location::current()) {
  std::string_view file = where.file_name();
  file.remove_prefix(file.find_last_of('/') + 1);
  throw InternalError(zuv::format("{} at {}:{}: {} does not hold", internal_error_prefix, file, where.line(), condition));
}

}  // namespace zuv

#define ZUV_ASSERT(condition) ((condition) ? void(0) : ::zuv::internal_error(#condition))

#ifdef NDEBUG
#define ZUV_ASSERT_LINEAR(condition) static_cast<void>(sizeof(!(condition)))
#else
#define ZUV_ASSERT_LINEAR(condition) ZUV_ASSERT(condition)
#endif
