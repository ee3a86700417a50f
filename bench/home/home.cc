#include "home/home.h"

#include <errno.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "control/runtimeownership/corestore_engine.h"
#include "home/must.h"
#include "storage/corestore/create.h"

namespace quorvel::bench {

void Die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

base::Result<Home> OpenHome(const std::string& path, const std::string& key,
                            const std::string& config) {
  namespace rt = runtimeownership;
  const base::Context& ctx = base::Context::Background();
  if (::mkdir(path.c_str(), 0700) != 0 || ::mkdir((path + "/state").c_str(), 0700) != 0) {
    return base::Error::Message("cannot make the home " + path);
  }
  std::unique_ptr<corestore::Store> created;
  QUORVEL_RETURN_IF_ERROR(corestore::CreateExclusive(
      ctx, path + "/state/quorvel.db", key, config,
      base::Time::FromWall(std::chrono::system_clock::now()), &created));
  QUORVEL_RETURN_IF_ERROR(created->Close());
  Home h;
  QUORVEL_ASSIGN_OR_RETURN(h.gate, rt::OpenRuntime(path));
  QUORVEL_ASSIGN_OR_RETURN(h.lease, h.gate->Admit(ctx));
  QUORVEL_ASSIGN_OR_RETURN(auto prepared, h.lease->PrepareCanonicalStore(ctx, key));
  QUORVEL_ASSIGN_OR_RETURN(h.store, h.lease->ActivateCanonicalStore(ctx, prepared));
  h.core = std::shared_ptr<corestore::Store>(h.store, rt::CorestoreOf(h.store.get()));
  if (!h.core) return base::Error::Message("the core store is not the canonical one");
  return h;
}

}  // namespace quorvel::bench
