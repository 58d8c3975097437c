/*
 * Builds the broker's consumer URL from the base, the channel and a fresh random subscription
 * name. It parses the joined text with Boost.URL, then appends form-encoded query pairs carrying
 * the subscription type, the queue size and the token.
 */
#include "parts/cc/broker_url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <random>

namespace tolvik::parts::cc::cc_handler {

std::string get_subscription_name() {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // Each thread seeds its own generator once from random_device, so no engine state is shared
    // between threads.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    // Ten picks from 62 symbols give 62^10, about 8.4e17, possible names.
    std::string name(10, ' ');
    for (auto& c : name) c = alphabet[pick(generator)];
    return name;
}

namespace {

// application/x-www-form-urlencoded: unreserved bytes stay, a space becomes "+", the rest %XX.
std::string form_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            // For example "/" (0x2F) becomes "%2F": the high nibble 2 picks "2" and the low nibble
            // 15 picks "F".
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

}  // namespace

Result<std::string> broker_link_url(std::string_view broker_base_url, std::string_view channel,
                                    std::string_view subscription_name, std::string_view token) {
    std::string text = std::string(broker_base_url) + "/" + std::string(channel) + "/" + std::string(subscription_name);
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return fail(parsed.error().message());
    // The pairs go behind whatever query the channel already brought.
    std::string query(parsed->encoded_query());
    // A channel that brought "x=1" yields "x=1&subscriptionType=Key_Shared&...".
    if (!query.empty()) query += '&';
    query += "subscriptionType=" + form_encode("Key_Shared") + "&receiverQueueSize=" +
             std::to_string(RECEIVER_QUEUE_SIZE) + "&token=" + form_encode(token);
    boost::urls::url url(*parsed);
    // The pairs are already percent-encoded, so they are set as encoded text rather than being
    // encoded a second time.
    url.set_encoded_query(query);
    return std::string(url.buffer());
}

}  // namespace tolvik::parts::cc::cc_handler
