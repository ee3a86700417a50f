// A home's first core database, created and reopened under writer leases on the real core
// store.
#include "control/runtimeownership/corestore_engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "control/runtimeownership/gate.h"
#include "control/runtimeownership/testdata/home.h"

namespace quorvel::runtimeownership {
namespace {

using testing::Background;
using testing::Home;

constexpr char kKey[] = "correct horse battery staple 0123";

std::string Configuration() {
  std::ifstream in(std::string(QUORVEL_TEST_SOURCE_DIR) +
                   "/src/storage/corestore/testdata/configuration_schema20.json");
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

TEST(CorestoreEngine, CreatesAndReopensTheCoreDatabaseUnderLeases) {
  SetCoreStoreEngine(NewCorestoreEngine());
  Home home;
  std::shared_ptr<Gate> gate = home.Open();
  ASSERT_NE(gate, nullptr);
  const std::string config = Configuration();
  {
    auto lease = gate->AdmitBootstrap(Background());
    ASSERT_TRUE(lease.ok());
    auto creation = (*lease)->InitializeCanonicalStore(
        Background(), kKey, config, base::Time{1767225600, 0},
        [](const base::Context&) { return base::Status(); });
    ASSERT_TRUE(creation.status.ok()) << creation.status.message();
    EXPECT_TRUE(creation.created);
    ASSERT_TRUE((*lease)->FinishBootstrap(Background()).ok());
    ASSERT_TRUE((*lease)->Close().ok());
  }
  struct stat st;
  ASSERT_EQ(stat(home.Join("state/quorvel.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto lease = gate->Admit(Background());
  ASSERT_TRUE(lease.ok());
  auto revision = (*lease)->ReadActiveConfiguration(Background(), kKey);
  ASSERT_TRUE(revision.ok()) << revision.error().message();
  ASSERT_TRUE(revision->has_value());
  EXPECT_EQ((*revision)->json, config);
  auto store = (*lease)->OpenCanonicalStore(Background(), kKey);
  ASSERT_TRUE(store.ok()) << store.error().message();
  corestore::Store* core = CorestoreOf(store->get());
  ASSERT_NE(core, nullptr);
  auto active = core->ActiveConfiguration(Background());
  ASSERT_TRUE(active.ok()) << active.error().message();
  ASSERT_TRUE(active->has_value());
  EXPECT_EQ((*active)->JSON, config);
  // A wrong key is refused at preparation and leaves the lease usable.
  EXPECT_FALSE((*lease)->ReadActiveConfiguration(Background(), "wrong key").ok());
  ASSERT_TRUE((*lease)->Close().ok());
  SetCoreStoreEngine(nullptr);
}

}  // namespace
}  // namespace quorvel::runtimeownership
