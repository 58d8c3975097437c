#pragma once
// A response body on its way into a file. The transfer hands over each chunk on its event
// loop; the writes run on the blocking pool, one at a time and in arrival order, so a disk
// that stalls (a slow card throttling its dirty pages) holds up these writes and nothing
// else on that loop. Between the two sits a buffer of bounded size: a chunk that does not
// fit is refused, the transfer pauses, and it is told to go on once a write has made room,
// so memory stays bounded however slow the disk.

#include "platform/result.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tolvik::platform {

class BodyFile : public std::enable_shared_from_this<BodyFile> {
public:
    enum class Offer {
        Taken,
        Full,    // nothing taken: offer it again once `on_room` has been called
        Failed,  // a write failed: see error()
    };

    // Creates or truncates the file, on the blocking pool. Up to `capacity` bytes wait in
    // memory for their write, and as much again is being written.
    static boost::asio::awaitable<Result<std::shared_ptr<BodyFile>>> open(const std::filesystem::path& file,
                                                                          std::size_t capacity);

    BodyFile(int fd, std::size_t capacity);
    ~BodyFile();
    BodyFile(const BodyFile&) = delete;
    BodyFile& operator=(const BodyFile&) = delete;

    // Called on a pool thread once a refused chunk fits. Set before the first offer.
    void on_room(std::function<void()> callback);

    // From the transfer's loop; never waits for the disk.
    Offer offer(std::string_view chunk);

    // The errno of the failed write, 0 while none has failed.
    int error() const;

    // Waits for the write under way (and, unless `discard`, for every byte taken), then
    // closes the file on the blocking pool: 0, or the errno of the first failed write or of
    // the close. It cannot be cancelled: once it completes no write of this file runs.
    boost::asio::awaitable<int> close(bool discard);

private:
    struct Closing {
        boost::asio::any_completion_handler<void(int)> handler;
        boost::asio::any_io_executor executor;
    };

    void start_writing();
    void write_out();

    mutable std::mutex mutex_;
    const int fd_;
    const std::size_t capacity_;
    std::function<void()> on_room_;
    std::string pending_;    // taken, not yet being written
    std::string in_flight_;  // being written; touched only by the writer
    bool writing_ = false;   // a writer job is posted or runs; true whenever pending_ holds bytes
    bool refused_ = false;   // a chunk was refused since the last room was made
    bool closed_ = false;
    int error_ = 0;
    std::optional<Closing> closing_;
};

}  // namespace tolvik::platform
