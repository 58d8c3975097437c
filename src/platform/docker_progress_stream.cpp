/*
 * Cuts whitespace-separated JSON values into items: JsonItemDecoder buffers fed bytes and parses
 * the first complete value, and ProgressStream feeds it pieces from a DockerStream, noting when
 * the body ends so the remainder counts as a last item.
 */
#include "platform/docker_progress_stream.hpp"

namespace tolvik::platform {

namespace net = boost::asio;

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// Objects and arrays end where their brackets balance (outside strings); any other value
// ends at the next blank, or at the end of the stream.
std::size_t JsonItemDecoder::complete_item_end(std::size_t start, bool at_end) const {
    // next() has skipped blanks, so the item starts at a non-blank byte; any end found is above 0,
    // which leaves 0 free to mean "not yet complete".
    char first = pending_[start];
    if (first != '{' && first != '[') {
        for (std::size_t i = start; i < pending_.size(); ++i) {
            if (is_blank(pending_[i])) return i;
        }
        return at_end ? pending_.size() : 0;
    }
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (std::size_t i = start; i < pending_.size(); ++i) {
        char c = pending_[i];
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            // Example: for {"a":[1]} the depth goes 1, 2, 1, 0, and the end is just past the last
            // brace; brackets inside strings, and escaped quotes, do not count.
            if (--depth == 0) return i + 1;
        }
    }
    // At the stream's end an unbalanced remainder goes to the parser, which rejects it as not
    // JSON.
    return at_end ? pending_.size() : 0;
}

Result<std::optional<nlohmann::json>> JsonItemDecoder::next(bool at_end) {
    std::size_t start = 0;
    while (start < pending_.size() && is_blank(pending_[start])) ++start;
    if (start == pending_.size()) {
        pending_.clear();
        return std::optional<nlohmann::json>();
    }
    std::size_t end = complete_item_end(start, at_end);
    if (end == 0) return std::optional<nlohmann::json>();
    auto item = nlohmann::json::parse(pending_.begin() + start, pending_.begin() + end, nullptr, false);
    // The bytes go even when they do not parse, so a later call moves past the bad item.
    pending_.erase(0, end);
    if (item.is_discarded()) return fail("a progress item that is not JSON");
    return std::optional<nlohmann::json>(std::move(item));
}

net::awaitable<Result<std::optional<nlohmann::json>, DockerError>> ProgressStream::next() {
    for (;;) {
        auto item = decoder_.next(ended_);
        if (!item) co_return fail(DockerError::json(item.error()));
        // Once the stream has ended, an empty result is final rather than a cue to read again.
        if (*item || ended_) co_return std::move(*item);
        auto piece = co_await stream_.next_piece();
        if (!piece) co_return fail(std::move(piece).error());
        if (!*piece) ended_ = true;
        else decoder_.feed(**piece);
    }
}

}  // namespace tolvik::platform
