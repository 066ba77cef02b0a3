/*
 * Checks that a compiler can be created for the host, names LLVM 19, and that a second one reports
 * the same identity.
 */
#include <gtest/gtest.h>

#include "libzuv/jit/compiler.h"

TEST(Compiler, CreatesForThisHost) {
  auto compiler = zuv::jit::Compiler::create();
  ASSERT_TRUE(compiler.has_value()) << compiler.error().message;
  EXPECT_NE(compiler->host_identity().find("LLVM 19"), std::string_view::npos);
  auto again = zuv::jit::Compiler::create();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->host_identity(), compiler->host_identity());
}
