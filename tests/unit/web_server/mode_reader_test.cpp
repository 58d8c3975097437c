/*
 * Tests for ModeReader, which reads a connection mode kept in a shared cell guarded by a lock.
 * read_now answers at once while the lock is free and gives nullopt while it is held. read waits
 * for the lock, and the waiting readers are served together in one turn behind the holder. The
 * cell's releases() counts lock releases, which the second test uses to count the turns taken.
 */
#include "web_server/mode_reader.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <array>
#include <optional>

namespace net = boost::asio;
using tolvik::runtime::make_shared_cell;
using tolvik::web_server::ModeReader;
using ConnectionMode = ModeReader::ConnectionMode;

TEST(ModeReader, ReadsAtOnceWhileTheLockIsFree) {
    const auto cell = make_shared_cell(ConnectionMode::Online);
    const auto reader = ModeReader::create(cell);
    EXPECT_EQ(reader->read_now(), ConnectionMode::Online);
    EXPECT_EQ(reader->read_now(), ConnectionMode::Online);
    // While this guard lives the cell stays locked, as when a command-side task holds the mode.
    auto held = cell->try_lock();
    EXPECT_EQ(reader->read_now(), std::nullopt) << "read while a command-side task holds the mode";
}

// Readers that wait behind a holder of the mode take one turn in the lock's line between
// them, get the mode the holder left, and a cancelled one leaves without the others.
TEST(ModeReader, ReadersThatWaitShareOneTurnAndGetTheModeTheHolderLeft) {
    net::io_context io;
    const auto cell = make_shared_cell(ConnectionMode::Autonomous);
    const auto reader = ModeReader::create(cell);
    auto held = cell->try_lock();
    ASSERT_TRUE(held);

    constexpr std::size_t READERS = 10;
    std::array<std::optional<ConnectionMode>, READERS> read;
    std::array<std::exception_ptr, READERS> failures;
    net::cancellation_signal cancel_first;
    for (std::size_t i = 0; i < READERS; ++i) {
        auto reading = [](std::shared_ptr<ModeReader> reader, std::optional<ConnectionMode>& out) -> net::awaitable<void> {
            out = co_await reader->read();
        };
        auto done = [&failures, i](std::exception_ptr failure) { failures[i] = failure; };
        if (i == 0) {
            net::co_spawn(io, reading(reader, read[i]), net::bind_cancellation_slot(cancel_first.slot(), done));
        } else {
            net::co_spawn(io, reading(reader, read[i]), done);
        }
    }
    // poll runs only the handlers that are ready, so every reader starts and parks behind the held
    // lock without io blocking.
    io.poll();
    EXPECT_EQ(reader->read_now(), std::nullopt) << "a later reader overtook those in line";
    // Terminal cancellation of the first reader must end its wait with a system_error rather than
    // leave it waiting in line.
    cancel_first.emit(net::cancellation_type::terminal);
    io.poll();
    ASSERT_TRUE(failures[0]) << "a cancelled reader stayed in line";
    EXPECT_THROW(std::rethrow_exception(failures[0]), boost::system::system_error);

    **held = ConnectionMode::Online;
    // Two more releases are expected: one from the holder and one for the readers' shared turn.
    // Nine separate turns would make ten.
    const auto releases = cell->releases();
    held.reset();
    io.run();
    for (std::size_t i = 1; i < READERS; ++i) {
        EXPECT_EQ(read[i], ConnectionMode::Online) << "reader " << i;
        EXPECT_FALSE(failures[i]) << "reader " << i;
    }
    EXPECT_EQ(cell->releases(), releases + 2) << "the readers took a turn each, not one between them";
    EXPECT_EQ(reader->read_now(), ConnectionMode::Online);
}
