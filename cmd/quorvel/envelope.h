// Command results: the versioned JSON envelope ("kelm.cli.v1") and the human renderings,
// with secrets redacted by key. Stateless.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_value.h"

namespace quorvel::cli {

inline constexpr const char* kEnvelopeSchema = "kelm.cli.v1";

// Writes `value` as the command's result: the envelope for "json", readable lines otherwise.
base::Status cliEmit(std::ostream& out, const std::string& format, const std::string& command,
                     const base::json::Value& value);
// Writes the failure envelope {"command", "error": {"code", "message"}, "ok": false,
// "schema"} of a command.
base::Status cliEmitFailure(std::ostream& out, const std::string& command,
                            const std::string& code, const std::string& message);
base::json::Value cliRedact(const base::json::Value& v);
bool cliScalar(const base::json::Value& v, std::string* text);
void cliHuman(const base::json::Value& v, int indent, std::vector<std::string>* lines);
int64_t cliCount(const base::json::Value* v);
bool cliPublicHuman(const std::string& command, const base::json::Value& v, std::string* text);
// The envelope's one line (keys sorted, "<", ">", "&", U+2028/9 escaped), without newline.
std::string EnvelopeLine(const base::json::Value& envelope);

}  // namespace quorvel::cli
