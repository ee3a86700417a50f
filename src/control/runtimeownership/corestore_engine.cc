#include "control/runtimeownership/corestore_engine.h"

#include "storage/corestore/create.h"
#include "storage/corestore/startup.h"

namespace quorvel::runtimeownership {
namespace {

using base::Context;
using base::Result;
using base::Status;

constexpr auto kCloseLimit = std::chrono::seconds(30);

class ActiveStore final : public CoreStore {
 public:
  explicit ActiveStore(std::unique_ptr<corestore::Store> store) : store_(std::move(store)) {}
  ~ActiveStore() override { Close().IgnoreError(); }

  Result<objectID> DatabaseIdentity(const Context& ctx) override {
    auto id = store_->DatabaseIdentity(ctx);
    if (!id.ok()) return std::move(id).error();
    objectID out;
    out.device = id->Device;
    out.inode = id->Inode;
    return out;
  }
  Status Checkpoint(const Context& ctx) override { return store_->Checkpoint(ctx); }
  Status Close() override { return store_->Close(); }
  corestore::Store* store() { return store_.get(); }

 private:
  std::unique_ptr<corestore::Store> store_;
};

class Prepared final : public PreparedCoreStore {
 public:
  explicit Prepared(std::unique_ptr<corestore::PreparedStore> prepared)
      : prepared_(std::move(prepared)) {}
  ~Prepared() override { Close().IgnoreError(); }

  Result<std::unique_ptr<CoreStore>> Activate(const Context& ctx) override {
    auto store = prepared_->Activate(ctx);
    if (!store.ok()) return std::move(store).error();
    return std::unique_ptr<CoreStore>(std::make_unique<ActiveStore>(std::move(*store)));
  }
  // The lease's gate serialises every use of a preparation, so closing finds none running;
  // the limit bounds the wait should that ever change.
  Status Close() override {
    base::CancelScope limit = base::WithTimeout(Context::Background(), kCloseLimit);
    return prepared_->Close(limit);
  }

 private:
  std::unique_ptr<corestore::PreparedStore> prepared_;
};

class Engine final : public CoreStoreEngine {
 public:
  Result<std::unique_ptr<PreparedCoreStore>> Prepare(const Context& ctx, const std::string& path,
                                                     std::string_view key) override {
    auto prepared = corestore::PreparedStore::Prepare(ctx, path, key);
    if (!prepared.ok()) return std::move(prepared).error();
    return std::unique_ptr<PreparedCoreStore>(std::make_unique<Prepared>(std::move(*prepared)));
  }

  Result<std::unique_ptr<CoreStore>> CreateExclusive(const Context& ctx, const std::string& path,
                                                     std::string_view key,
                                                     std::string_view configuration,
                                                     base::Time now) override {
    std::unique_ptr<corestore::Store> store;
    QUORVEL_RETURN_IF_ERROR(corestore::CreateExclusive(ctx, path, key, configuration, now, &store));
    return std::unique_ptr<CoreStore>(std::make_unique<ActiveStore>(std::move(store)));
  }

  Result<std::optional<ConfigurationRevision>> ReadActiveConfigurationRevision(
      const Context& ctx, const std::string& path, std::string_view key) override {
    auto prepared = corestore::PreparedStore::Prepare(ctx, path, key);
    if (!prepared.ok()) return std::move(prepared).error();
    std::optional<corestore::Configuration> active = (*prepared)->ActiveConfiguration();
    Status closed = (*prepared)->Close(ctx);
    if (!closed.ok()) return std::move(closed).error();
    if (!active) return std::optional<ConfigurationRevision>();
    return std::optional<ConfigurationRevision>(
        ConfigurationRevision{active->ID, std::move(active->JSON), std::move(active->SHA256)});
  }
};

}  // namespace

std::shared_ptr<CoreStoreEngine> NewCorestoreEngine() { return std::make_shared<Engine>(); }

corestore::Store* CorestoreOf(CoreStore* store) {
  auto* active = dynamic_cast<ActiveStore*>(store);
  return active != nullptr ? active->store() : nullptr;
}

}  // namespace quorvel::runtimeownership
