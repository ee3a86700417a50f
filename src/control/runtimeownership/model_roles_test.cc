#include "control/runtimeownership/model_roles.h"

#include <gtest/gtest.h>

#include "control/runtimeownership/errors.h"
#include "control/runtimeownership/testdata/home.h"

namespace quorvel::runtimeownership {
namespace {

TEST(ModelRoles, WhatTheConfigurationWants) {
  const struct {
    const char* json;
    bool transcription, model_worker;
  } kCases[] = {
      {"{}", false, true},
      {R"({"speech":{"transcription":"whisper"},"semantic_index":{"enabled":false}})", true, false},
      {R"({"speech":{"transcription":"soniox"},"semantic_index":{"enabled":true}})", false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.json);
    testing::FixedDerivation d(c.json);
    EXPECT_EQ(*TranscriptionWanted(d), c.transcription);
    EXPECT_EQ(*ModelWorkerWanted(d), c.model_worker);
  }
  EXPECT_TRUE(TranscriptionWanted(testing::FixedDerivation("[")).Is(ErrStartupAssets));
}

TEST(ModelRoles, StartsCheckTheAssetsAndStartNothingHere) {
  testing::Home home;
  auto gate = home.Open();
  auto lease = gate->Admit(testing::Background());
  ASSERT_TRUE(lease.ok());
  const std::string kNotWanted =
      R"({"semantic_index":{"enabled":false},"speech":{"transcription":"none"},)"
      R"("workspace":{"execution_enabled":false}})";
  testing::FixedDerivation derived(kNotWanted);
  auto assets = (*lease)->PrepareAssetStartup(testing::Background(), &derived, {});
  ASSERT_TRUE(assets.ok()) << assets.error().message();

  auto transcription = StartSupervisorTranscription(testing::Background(), assets->get(), &derived);
  ASSERT_TRUE(transcription.ok());
  EXPECT_EQ(*transcription, nullptr);
  auto worker = StartSupervisorModelWorker(testing::Background(), assets->get(), &derived);
  ASSERT_TRUE(worker.ok());
  EXPECT_EQ(*worker, nullptr);

  testing::FixedDerivation other(R"({"semantic_index":{"enabled":true}})");
  EXPECT_TRUE(StartSupervisorTranscription(testing::Background(), assets->get(), &other)
                  .Is(ErrStartupAssets));
  EXPECT_TRUE(
      StartSupervisorModelWorker(testing::Background(), nullptr, &derived).Is(ErrStartupAssets));
  ASSERT_TRUE((*lease)->Close().ok());
}

}  // namespace
}  // namespace quorvel::runtimeownership
