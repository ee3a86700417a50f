// The readers of release and update records on arbitrary bytes: each either refuses or
// decodes, and a canonical record that decodes re-encodes to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/context.h"
#include "control/runtimeownership/generation_manifest.h"
#include "control/runtimeownership/installed_workspace.h"
#include "control/runtimeownership/update_records.h"
#include "control/runtimeownership/workspace_package.h"

using namespace quorvel::runtimeownership;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const quorvel::base::Context ctx = quorvel::base::Context::Background();
  (void)decodeGenerationManifest(ctx, text);
  (void)decodeBinaryReleaseManifest(ctx, text, true);
  (void)decodeReleaseRunner(ctx, text);
  (void)decodeWorkspaceDescriptor(text);
  (void)decodeWorkspaceManifest(text);
  (void)installedManifest(text);
  (void)generationDate(text);
  auto record = DecodeUpdateRecord(text);
  if (record.ok()) {
    auto again = EncodeUpdateRecord(*record);
    if (!again.ok() || *again != text) std::abort();
  }
  auto intent = DecodeGuardIntent(text);
  if (intent.ok()) {
    auto again = EncodeGuardIntent(*intent);
    if (!again.ok() || *again != text) std::abort();
  }
  (void)DecodeDecision(text);
  return 0;
}
