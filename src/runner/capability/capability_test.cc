#include "runner/capability/capability.h"

#include <gtest/gtest.h>

namespace quorvel::capability {
namespace {

const char kRun[] = "11111111-1111-4111-8111-111111111111";
const char kNonce[] = "99999999-9999-4999-8999-999999999999";

Identity Id() { return Identity{kRun, 7, "acct", "chat", "agent", std::nullopt, "worker-1"}; }

std::string Token(const Identity& id, const std::string& nonce = kNonce) {
  return "kelm-run-v1." + nonce + "." + *Digest(nonce, id);
}

TEST(CanonicalUUID, AcceptedForms) {
  const struct {
    const char* in;
    bool ok;
  } kCases[] = {
      {"0F1E2D3C-4B5A-6978-8A9B-ACBDCEDFE0F1", true},
      {"{0f1e2d3c-4b5a-6978-8a9b-acbdcedfe0f1}", true},
      {"urn:uuid:0f1e2d3c-4b5a-6978-8a9b-acbdcedfe0f1", true},
      {"0f1e2d3c4b5a69788a9bacbdcedfe0f1", true},
      {"URN:UUID:0f1e2d3c-4b5a-6978-8a9b-acbdcedfe0f1", false},
      {"0f1e2d3c-4b5a-6978-8a9b-acbdcedfe0fg", false},
      {"0f1e2d3c4-b5a-6978-8a9b-acbdcedfe0f1", false},
      {"(0f1e2d3c-4b5a-6978-8a9b-acbdcedfe0f1)", false},
      {"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto r = canonicalUUID(c.in);
    EXPECT_EQ(r.ok(), c.ok);
    if (r.ok()) {
      EXPECT_EQ(*r, "0f1e2d3c-4b5a-6978-8a9b-acbdcedfe0f1");
    } else {
      EXPECT_TRUE(r.error().Is(ErrInvalidUUID));
    }
  }
}

TEST(Tokens, MatchOnlyTheirIdentity) {
  std::string token = Token(Id());
  EXPECT_EQ(token.size(), 113u);
  EXPECT_TRUE(Matches(token, Id()));
  Identity other_worker = Id();
  other_worker.Worker = "worker-2";
  Identity other_epoch = Id();
  other_epoch.Epoch = 8;
  Identity delegated = Id();
  delegated.DelegationTarget = "schedule:1";
  Identity empty_delegation = Id();
  empty_delegation.DelegationTarget = "";
  Identity upper_run = Id();
  upper_run.RunID = "11111111-1111-4111-8111-111111111111";
  for (char& c : upper_run.RunID) c = static_cast<char>(std::toupper(c));
  Identity braced = Id();
  braced.RunID = std::string("{") + kRun + "}";
  EXPECT_FALSE(Matches(token, other_worker));
  EXPECT_FALSE(Matches(token, other_epoch));
  EXPECT_FALSE(Matches(token, delegated));
  EXPECT_TRUE(Matches(token, empty_delegation));  // absent and empty hash alike
  EXPECT_TRUE(Matches(token, upper_run));
  EXPECT_TRUE(Matches(token, braced));

  std::string upper_digest = token;
  for (size_t i = token.size() - 64; i < token.size(); ++i) {
    upper_digest[i] = static_cast<char>(std::toupper(upper_digest[i]));
  }
  EXPECT_NE(upper_digest, token);
  EXPECT_FALSE(Matches(upper_digest, Id()));
  EXPECT_FALSE(Matches(token + ".x", Id()));
  EXPECT_FALSE(Matches("kelm-run-v2" + token.substr(11), Id()));
  EXPECT_FALSE(Matches(std::string(513, 'a'), Id()));
  // A nonce in another accepted form is hashed as written.
  std::string plain_nonce = "99999999999949998999999999999999";
  EXPECT_TRUE(Matches(Token(Id(), plain_nonce), Id()));
}

TEST(Tokens, FieldBounds) {
  Identity big = Id();
  big.Account = std::string(4097, 'a');
  EXPECT_TRUE(Digest(kNonce, big).Is(ErrFieldBounds));
  big.Account = std::string(4096, 'a');
  EXPECT_TRUE(Digest(kNonce, big).ok());
  Identity bad = Id();
  bad.Chat = "\xff";
  EXPECT_TRUE(Digest(kNonce, bad).Is(ErrFieldBounds));
  Identity not_uuid = Id();
  not_uuid.RunID = "run";
  EXPECT_TRUE(Digest(kNonce, not_uuid).Is(ErrInvalidUUID));
  EXPECT_FALSE(Matches(Token(Id()), not_uuid));
}

}  // namespace
}  // namespace quorvel::capability
