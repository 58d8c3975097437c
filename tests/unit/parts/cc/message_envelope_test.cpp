/*
 * Exercises the command-channel helpers. MessageEnvelope is read from a JSON frame and its payload
 * decoded from padded standard base64 into UTF-8 text. acknowledgement builds the reply for a
 * message id, broker_link_url and get_subscription_name build the consumer URL, and redacted hides
 * a secret inside text. Each test drives one helper with a table of inputs and the exact result
 * expected.
 */
#include "parts/cc/broker_url.hpp"
#include "parts/cc/cc_handler.hpp"
#include "parts/cc/message_envelope.hpp"
#include "platform/base64.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace tolvik::parts::cc::cc_handler;

TEST(MessageEnvelope, ReadsAndDecodesThePayload) {
    struct Case {
        std::string frame;
        std::string outcome;  // the payload, or the start of the error
    } cases[] = {
        {R"({"messageId":"m1","payload":")" + tolvik::base64::encode_standard(R"({"type":"x"})") + R"(","extra":1})",
         R"({"type":"x"})"},
        {R"({"messageId":"m1","payload":"eyJ0eXBlIjoieHkifQ"})", "Message envelope base64 decode error: "},  // unpadded
        {R"({"messageId":"m1","payload":")" + tolvik::base64::encode_standard("\xff\xfe") + R"("})",
         "Could not convert decoded bytes to utf8: "},
    };
    // Every frame here reads, even the one with an unknown "extra" key; only decode_payload may
    // fail.
    for (const auto& c : cases) {
        auto envelope = tolvik::json::read<MessageEnvelope>(c.frame);
        ASSERT_TRUE(envelope.ok()) << envelope.error();
        EXPECT_EQ(envelope->message_id, "m1");
        auto payload = envelope->decode_payload();
        // On failure only the first c.outcome.size() characters of the error are compared, so
        // whatever follows the fixed prefix is not pinned down.
        EXPECT_EQ(payload.ok() ? *payload : payload.error().substr(0, c.outcome.size()), c.outcome) << c.frame;
    }
}

// Refused: a missing messageId, a non-string one, a repeated key, text that is not JSON, and an
// array in place of an object.
TEST(MessageEnvelope, UnreadableFrames) {
    for (const char* frame : {R"({"payload":"e30="})", R"({"messageId":1,"payload":"e30="})",
                              R"({"messageId":"a","messageId":"b","payload":"e30="})", "not json", "[]"}) {
        EXPECT_FALSE(tolvik::json::read<MessageEnvelope>(frame).ok()) << frame;
    }
}

TEST(Acknowledgement, CompactWithSortedKeys) {
    // ack is written before messageId, the quotes inside the id are escaped, and no spaces are
    // added.
    EXPECT_EQ(acknowledgement("id-\"7\""), R"({"ack":true,"messageId":"id-\"7\""})");
}

TEST(BrokerLink, UrlCarriesTheQueryPairsInOrderFormEncoded) {
    // The token is form-encoded: the space becomes +, while +, / and = are percent-encoded. The
    // subscription name becomes one more path segment after the channel.
    auto url = broker_link_url("wss://broker.example", "ws/v2/consumer/persistent/t/n/agent", "Abc123XYZ0", "a b+c/=");
    ASSERT_TRUE(url.ok()) << url.error();
    EXPECT_EQ(*url,
              "wss://broker.example/ws/v2/consumer/persistent/t/n/agent/Abc123XYZ0"
              "?subscriptionType=Key_Shared&receiverQueueSize=50&token=a+b%2Bc%2F%3D");
    // A channel holding a space is refused rather than encoded.
    EXPECT_FALSE(broker_link_url("wss://broker.example", "bad channel", "s", "t").ok());
}

// When the channel already carries a '?', the subscription name lands after the query text and the
// three pairs follow with '&', even after a bare trailing '?'. Without one, the pairs start with
// '?'.
TEST(BrokerLink, UrlAppendsThePairsToAQueryTheChannelBrings) {
    constexpr std::string_view pairs = "subscriptionType=Key_Shared&receiverQueueSize=50&token=t";
    struct Case {
        std::string channel;
        std::string url;  // up to the three pairs
    } cases[] = {
        {"ns/a1?x=1", "wss://b.example/ns/a1?x=1/Sub0000001&"},
        {"ns/a1?x=1&y=%20", "wss://b.example/ns/a1?x=1&y=%20/Sub0000001&"},
        {"ns/a1?", "wss://b.example/ns/a1?/Sub0000001&"},
        {"ns/a1", "wss://b.example/ns/a1/Sub0000001?"},
    };
    for (const auto& c : cases) {
        auto url = broker_link_url("wss://b.example", c.channel, "Sub0000001", "t");
        ASSERT_TRUE(url.ok()) << url.error();
        EXPECT_EQ(*url, c.url + std::string(pairs)) << c.channel;
    }
}

TEST(BrokerLink, RedactionEndsAlsoWhenTheSecretIsPartOfTheMarker) {
    struct Case {
        std::string text;
        std::string secret;
        std::string redacted;
    } cases[] = {
        {"Connection refused", "e", "Conn[redacted]ction r[redacted]fus[redacted]d"},
        {"Connection refused", "d", "Connection refuse[redacted]"},
        {"Connection refused", "re", "Connection [redacted]fused"},
        {"token=re&re", "re", "token=[redacted]&[redacted]"},
        {"a [redacted] b", "[redacted]", "a [redacted] b"},
        {"eee", "e", "[redacted][redacted][redacted]"},
        {"no secret here", "zz", "no secret here"},
        {"empty secret", "", "empty secret"},
    };
    // Each replacement resumes after the inserted marker, so a secret that occurs inside
    // "[redacted]" is not replaced again; an empty secret changes nothing.
    for (const auto& c : cases) EXPECT_EQ(redacted(c.text, c.secret), c.redacted) << c.text << " / " << c.secret;
}

TEST(BrokerLink, SubscriptionNamesAreTenFreshAlphanumerics) {
    std::set<std::string> names;
    for (int i = 0; i < 100; ++i) {
        auto name = get_subscription_name();
        EXPECT_EQ(name.size(), 10u);
        for (char c : name) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
        names.insert(name);
    }
    // A set of size 100 shows that no name repeats across the 100 draws.
    EXPECT_EQ(names.size(), 100u);
}
