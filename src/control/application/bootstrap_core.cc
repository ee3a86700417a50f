#include "control/application/bootstrap_core.h"

#include "base/time.h"
#include "control/application/errors.h"
#include "control/configuration/errors.h"
#include "control/configuration/files.h"

namespace quorvel::application {

base::Status bootstrapCore(const base::Context& ctx, const std::string& home,
                           const std::shared_ptr<configuration::SourceCompiler>& source,
                           const CompileStep& compile, runtimeownership::Lease* lease,
                           std::string_view key) {
  using base::Error;
  using base::Status;
  if (!source || !compile || lease == nullptr) return Error(ErrStartup);
  constexpr auto kFilesTimeout = std::chrono::seconds(5);
  QUORVEL_ASSIGN_OR_RETURN(std::unique_ptr<configuration::Files> files,
                           configuration::Files::Open(home, source, kFilesTimeout));
  auto create = [&]() -> Status {
    QUORVEL_ASSIGN_OR_RETURN(configuration::SourceSnapshot snapshot, files->ReadCurrent(ctx));
    const std::string digest = snapshot.bundle.SHA256;
    QUORVEL_ASSIGN_OR_RETURN(configuration::PreparedSource prepared,
                             configuration::PrepareSource(ctx, source.get(), snapshot.bundle));
    QUORVEL_ASSIGN_OR_RETURN(Derivation derived, compile(ctx, prepared.EffectiveJSON()));
    if (!derived) return Error(ErrStartup);
    configuration::Files* handle = files.get();
    auto source_current = [handle, digest](const base::Context& c) -> Status {
      QUORVEL_ASSIGN_OR_RETURN(configuration::SourceSnapshot now, handle->ReadCurrent(c));
      if (now.bundle.SHA256 != digest) return Error(configuration::ErrSourceChanged);
      return Status();
    };
    return lease
        ->InitializeCanonicalStore(ctx, key, derived->JSON(),
                                   base::Time::FromWall(ctx.clock().WallNow()), source_current)
        .status;
  };
  Status result = create();
  // The files are closed on every way out, also when the caller's context has ended.
  base::CancelScope close_ctx = base::WithTimeout(base::WithoutCancel(ctx), kFilesTimeout);
  Status closed = files->Close(close_ctx);
  return base::JoinStatus({result, closed});
}

}  // namespace quorvel::application
