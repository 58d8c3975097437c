/*
 * Fetches the channel grants from the cloud in one authenticated GET request and turns the JSON
 * reply into a list of grants. The agent ID and secret are read from the config once, at
 * construction, and sent as headers on each request. Any failure gives nothing rather than an
 * error, and is logged at debug level: no response, a status outside 200–299, or a body that does
 * not parse.
 */
#include "channel_manager/api.hpp"

#include "platform/log.hpp"
#include "platform/utf8.hpp"

namespace tolvik::channel_manager::api {

namespace net = boost::asio;

namespace {

constexpr std::string_view TARGET = "tolvik::channel_manager::api";
constexpr std::string_view GRANTS_PATH = "/agent/authenticated/web-socket-channels";

}  // namespace

ChannelApiClient::ChannelApiClient(parts::config::AgentConfig config, std::string base_url,
                                   std::chrono::milliseconds time_limit)
    : base_url_(std::move(base_url)),
      agent_id_(config.get_agent_id()),
      agent_secret_(config.get_agent_secret()),
      time_limit_(time_limit) {}

net::awaitable<std::optional<std::vector<manager::ChannelGrant>>> ChannelApiClient::get_channel_grants() {
    platform::HttpRequest request;
    request.method = "GET";
    request.url = base_url_ + std::string(GRANTS_PATH);
    request.headers = {{"Accept", "application/json"}, {"Agent-ID", agent_id_}, {"Agent-Secret", agent_secret_}};
    request.timeout = time_limit_;
    auto response = co_await client_.send(std::move(request));
    if (!response) {
        log::debug(TARGET, "Failed to send request: {}", log::escaped(response.error()));
        co_return std::nullopt;
    }
    // Any 2xx status counts as success. The body of a rejected reply is converted lossily to text
    // before it is logged, since it need not be valid UTF-8.
    if (response->status < 200 || response->status > 299) {
        log::debug(TARGET, "Get channel grants API call failed with status: {} Response body: {}", response->status,
                   log::escaped(utf8::to_text_lossy(response->body)));
        co_return std::nullopt;
    }
    // An empty JSON array yields an empty list, which callers receive as a successful result.
    auto grants = json::read<std::vector<manager::ChannelGrant>>(response->body);
    if (!grants) {
        log::debug(TARGET, "Failed to deserialize response: {}", log::escaped(grants.error()));
        co_return std::nullopt;
    }
    co_return std::move(*grants);
}

}  // namespace tolvik::channel_manager::api
