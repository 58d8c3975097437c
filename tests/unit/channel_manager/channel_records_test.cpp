// Channel grants as the cloud writes them, the manager's error forms and the debug table.

#include "channel_manager/api_response.hpp"
#include "channel_manager/manager.hpp"
#include "platform/text_table.hpp"

#include <gtest/gtest.h>

namespace tolvik::channel_manager {
namespace {

using api_response::ChannelGrant;
using manager::ChannelProviderErr;
using Kind = ChannelProviderErr::Kind;

// A grant is read from either the object form with camelCase keys or the positional array form. In
// the second grant the channel type is itself a two-element array. Keys such as "extra" and "more"
// are skipped, not refused.
TEST(ChannelGrant, ReadsObjectsAndArraysAndIgnoresUndeclaredKeys) {
    auto grants = json::read<std::vector<ChannelGrant>>(R"([
        {"url":"wss://h/c","channelName":"program-log-channel-p1","extra":1,
         "channelType":{"type":"program-log-channel","programId":"p1","more":[true]}},
        ["ws://h/d","n2",["t2","p2"]]
    ])");
    ASSERT_TRUE(grants) << grants.error();
    ASSERT_EQ(grants->size(), 2u);
    EXPECT_EQ((*grants)[0].url, "wss://h/c");
    EXPECT_EQ((*grants)[0].channel_name, "program-log-channel-p1");
    EXPECT_EQ((*grants)[0].channel_type.type, "program-log-channel");
    EXPECT_EQ((*grants)[0].channel_type.program_id, "p1");
    EXPECT_EQ((*grants)[1].channel_type.program_id, "p2");
}

// Each text fails for its own reason: a channel type without programId, a numeric programId, the
// url key twice, an array grant of only two elements, a lone object where an array is wanted, and
// empty input. Any one bad element fails the whole vector.
TEST(ChannelGrant, OneBadElementRejectsTheWholeReply) {
    const char* bad[] = {
        R"([{"url":"u","channelName":"n","channelType":{"type":"t"}}])",
        R"([{"url":"u","channelName":"n","channelType":{"type":"t","programId":7}}])",
        R"([{"url":"u","url":"v","channelName":"n","channelType":{"type":"t","programId":"p"}}])",
        R"([["u","n"]])",
        R"({"url":"u","channelName":"n","channelType":{"type":"t","programId":"p"}})",
        "",
    };
    for (const char* text : bad) EXPECT_FALSE(json::read<std::vector<ChannelGrant>>(text)) << text;
}

TEST(ChannelProviderErr, DisplayAndDebugForms) {
    struct Case {
        Kind kind;
        std::string text, display, debug;
    };
    std::vector<Case> cases{
        {Kind::NoGrants, "No channel grants found.", "No channel grants: No channel grants found.",
         R"(NoGrants("No channel grants found."))"},
        {Kind::WebSocketConnErr, "refused", "WebSocket connection failed: refused", R"(WebSocketConnErr("refused"))"},
        {Kind::UnknownWebSocketTypeReturned, "x", "Unknown type of web socket returned: x",
         R"(UnknownWebSocketTypeReturned("x"))"},
        {Kind::CannotSendMsgErr, "a \"b\"\\\n\t\x01", "Cannot send message: a \"b\"\\\n\t\x01",
         R"(CannotSendMsgErr("a \"b\"\\\n\t\u{1}"))"},
        {Kind::NoChannelFound, "p1", "No channel found for the given parameter: p1", R"(NoChannelFound("p1"))"},
        {Kind::TimeoutErr, "", "Timeout error: ", R"(TimeoutErr(""))"},
        {Kind::NoAcknowledgmentErr, "m", "No ack received error: m", R"(NoAcknowledgmentErr("m"))"},
        {Kind::SocketErr, "s", "Socket error: s", R"(SocketErr("s"))"},
    };
    for (const auto& c : cases) {
        ChannelProviderErr error{c.kind, c.text};
        EXPECT_EQ(error.display(), c.display);
        EXPECT_EQ(error.debug(), c.debug);
    }
}

// Column width is counted in characters, not bytes. The two-byte é makes the first cell 21
// characters, so its border is 23 dashes: the cell plus one space of padding on each side. A
// header-only table still closes with a bottom border.
TEST(TextTable, DrawsABorderAroundEveryCellAndPadsColumns) {
    EXPECT_EQ(platform::render_table({{"Channel", "Pings in flight"}, {"program-log-channel-é", "3"}}),
              "+-----------------------+-----------------+\n"
              "| Channel               | Pings in flight |\n"
              "+-----------------------+-----------------+\n"
              "| program-log-channel-é | 3               |\n"
              "+-----------------------+-----------------+");
    EXPECT_EQ(platform::render_table({{"Channel", "Pings in flight"}}),
              "+---------+-----------------+\n"
              "| Channel | Pings in flight |\n"
              "+---------+-----------------+");
}

}  // namespace
}  // namespace tolvik::channel_manager
