#include "control/configuration/compiler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "control/configuration/errors.h"
#include "control/configuration/testdata/files_fixture.h"

namespace quorvel::configuration {
namespace {

using testfiles::Home;

CapturedHydrationEnvironment Env() {
  CapturedHydrationEnvironment env;
  env.WorkingDirectory = "/";
  env.CodexBinary = "/opt/codex/bin/codex";
  return env;
}

TEST(Compiler, SampleHomeCompiles) {
  Home home;
  auto ctx = base::Context::Background();
  SourceFiles files = testhome::ReadHome("compile-home");
  auto bundle = *NewSourceBundle(2, files);
  auto compiler = Compiler::Default().Source(home.path(), Env(), "");
  auto prepared = PrepareSource(ctx, compiler.get(), bundle);
  ASSERT_TRUE(prepared.ok()) << prepared.error().message();
}

}  // namespace
}  // namespace quorvel::configuration
