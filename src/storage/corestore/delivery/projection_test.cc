#include <gtest/gtest.h>

#include "storage/corestore/delivery/testdata/delivery_fixture.h"

namespace quorvel::corestore {
namespace {

using testutil::At;
using testutil::Bg;
using testutil::Now;

const std::string kRun = "0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0";
const std::string kOtherRun = "1f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0";

class OutboundProjection : public testutil::DeliveryStoreTest {
 protected:
  void AddMessage(const std::string& transport_id, const std::string& chat = "chat") {
    Exec(
        "INSERT INTO messages(account_id,transport_id,chat_id,chat_kind,sender_id,timestamp,"
        "reply_to_kelm,mentioned_kelm,from_me) VALUES('acct',?,?,'direct','me',?,0,0,1)",
        {transport_id, chat, stamp(Now())});
  }
  ArtifactRef Artifact(const std::string& digest, const std::string& mime,
                       const std::string& sensitivity, const std::string& agent = "main") {
    ArtifactRef a;
    a.Digest = digest;
    a.MIMEType = mime;
    a.Size = 10;
    a.OriginatingRunID = kRun;
    a.AccountID = "acct";
    a.ChatID = "chat";
    a.AgentID = agent;
    a.Sensitivity = sensitivity;
    a.DeliveryState = "pending";
    a.CreatedAt = "2025-03-04T05:06:07Z";
    return a;
  }
};

TEST_F(OutboundProjection, MarkOutboundKeepsOneRow) {
  ASSERT_TRUE(store().MarkOutbound(Bg(), "acct", "42:7", Now()).ok());
  ASSERT_TRUE(store().MarkOutbound(Bg(), "acct", "42:7", At(5)).ok());
  EXPECT_EQ(Count("SELECT count(*) FROM outbound_messages"), 1);
  EXPECT_EQ(TextCell("SELECT created_at FROM outbound_messages"), stamp(Now()));
}

TEST_F(OutboundProjection, ArtifactDeliveryState) {
  const std::string digest(64, 'a');
  EXPECT_TRUE(store().SetArtifactDeliveryState(Bg(), digest, "sent").status().Is(ErrData));
  EXPECT_FALSE(*store().SetArtifactDeliveryState(Bg(), digest, "delivered"));
  ASSERT_TRUE(store().PutArtifact(Bg(), Artifact(digest, "image/png", "conversation")).ok());
  EXPECT_TRUE(*store().SetArtifactDeliveryState(Bg(), digest, "delivered"));
  EXPECT_TRUE(*store().SetArtifactDeliveryState(Bg(), digest, "delivered"));
  EXPECT_EQ((*store().Artifact(Bg(), digest))->DeliveryState, "delivered");
}

TEST_F(OutboundProjection, ProviderIdentifierLinksToOneLogicalMessage) {
  AddMessage("L");
  AddMessage("L2");
  ASSERT_TRUE(store().LinkMessageTransportID(Bg(), "acct", "chat", "P", "L", Now()).ok());
  ASSERT_TRUE(store().LinkMessageTransportID(Bg(), "acct", "chat", "P", "L", At(1)).ok());
  base::Status elsewhere = store().LinkMessageTransportID(Bg(), "acct", "chat", "P", "L2", Now());
  EXPECT_TRUE(elsewhere.Is(ErrDigest));
  EXPECT_EQ(elsewhere.message(), "delivery item digest changed");
  EXPECT_TRUE(store().LinkMessageTransportID(Bg(), "acct", "other", "P", "L", Now()).Is(ErrData));
  EXPECT_TRUE(
      store().LinkMessageTransportID(Bg(), "acct", "chat", "P2", "missing", Now()).Is(ErrData));
  EXPECT_EQ(Count("SELECT count(*) FROM message_transport_aliases"), 1);
  EXPECT_EQ(TextCell("SELECT logical_transport_id FROM message_transport_aliases"), "L");
}

TEST_F(OutboundProjection, ArtifactForDeliveryKeepsOwnerPrivateToItsRun) {
  const std::string private_image(64, 'b');
  const std::string shared_doc(64, 'c');
  ASSERT_TRUE(
      store().PutArtifact(Bg(), Artifact(private_image, "image/png", "owner_private")).ok());
  ArtifactRef named = Artifact(shared_doc, "application/pdf", "conversation");
  named.DisplayName = "report.pdf";
  ASSERT_TRUE(store().PutArtifact(Bg(), named).ok());

  auto own = store().ArtifactForDelivery(Bg(), private_image, "acct", "chat", "main", kRun);
  ASSERT_TRUE(own.ok()) << own.status().message();
  EXPECT_EQ(*own, (DeliveryArtifact{"image/png", std::nullopt}));
  EXPECT_TRUE(store()
                  .ArtifactForDelivery(Bg(), private_image, "acct", "chat", "main", kOtherRun)
                  .status()
                  .Is(ErrData));
  auto shared = store().ArtifactForDelivery(Bg(), shared_doc, "acct", "chat", "main", kOtherRun);
  ASSERT_TRUE(shared.ok());
  EXPECT_EQ(*shared, (DeliveryArtifact{"application/pdf", std::string("report.pdf")}));
  EXPECT_TRUE(store()
                  .ArtifactForDelivery(Bg(), shared_doc, "acct", "chat", "other", kRun)
                  .status()
                  .Is(ErrData));
  EXPECT_TRUE(store()
                  .ArtifactForDelivery(Bg(), std::string(64, 'd'), "acct", "chat", "main", kRun)
                  .status()
                  .Is(ErrData));
}

}  // namespace
}  // namespace quorvel::corestore
