/*
 * Checks the error table and its helpers. code gives the ZQV identifier, or nullopt for rows that
 * carry none, and message joins code and text. fatal_error logs one ERROR line and exits with
 * status 1, and parse_log_filter_level maps a level name to a Level.
 */
#include "parts/constants.hpp"
#include "parts/errors.hpp"

#include <gtest/gtest.h>

using namespace tolvik::parts::errors;
using tolvik::log::Level;
using tolvik::parts::constants::parse_log_filter_level;

TEST(ErrorCode, ReportedRowsHaveCodesAndMessages) {
    EXPECT_EQ(message(ErrorCode::MissingAgentId),
              "ZQV-E10008 - The configuration YAML file is missing the agent ID key.");
    EXPECT_EQ(code(ErrorCode::UnknownAuthenticationError), "ZQV-E10002");
    EXPECT_EQ(code(ErrorCode::WireguardConfigRequestFailed), "ZQV-E10015");
    for (auto silent : {ErrorCode::IncorrectAgentCredentials, ErrorCode::IncompatibleArchitecture,
                        ErrorCode::RelayNotificationFailed, ErrorCode::InvalidJsonResponse}) {
        // These rows have text but no code.
        EXPECT_EQ(code(silent), std::nullopt);
    }
}

TEST(ErrorCode, RelayRowHasNoFullStop) {
    EXPECT_TRUE(std::string(text(ErrorCode::RelayNotificationFailed)).ends_with("relay configurations"));
}

TEST(FatalError, LogsOneErrorLineAndExitsWithStatusOne) {
    // The threadsafe style runs the death test in a freshly started copy of the test binary.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The line holds a UTC timestamp, the agent tag, and the message with "Error: " in front of
    // it.
    EXPECT_EXIT(fatal_error(message(ErrorCode::MissingAgentId)), ::testing::ExitedWithCode(1),
                "^[0-9T:-]+Z \\[Brenvik Agent\\] ERROR: Error: ZQV-E10008 - The configuration YAML file is missing "
                "the agent ID key\\.\n$");
}

TEST(LogFilterLevel, OnlyTheExactLowerCaseNamesCount) {
    struct Case {
        const char* value;
        Level level;
    } cases[] = {
        {"error", Level::Error}, {"warn", Level::Warn},  {"info", Level::Info},   {"debug", Level::Debug},
        {"trace", Level::Trace}, {nullptr, Level::Info}, {"", Level::Info},       {"DEBUG", Level::Info},
        {" debug", Level::Info}, {"debug ", Level::Info}, {"off", Level::Info},    {"warning", Level::Info},
        {"\xff\xfe", Level::Info},
    };
    // An unset value, an empty one, other letter case, surrounding spaces, unknown names and bytes
    // that are not UTF-8 all fall back to Info.
    for (const auto& c : cases) EXPECT_EQ(parse_log_filter_level(c.value), c.level) << (c.value ? c.value : "unset");
}
