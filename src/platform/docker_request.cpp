#include "platform/docker_request.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>

namespace tolvik::platform {

namespace urls = boost::urls;

namespace {

// Form encoding: everything but the unreserved characters is escaped, so a "+" in a value
// reaches the engine as "+" and not as a blank.
std::string form_encode(std::string_view text) {
    urls::encoding_opts options;
    options.space_as_plus = true;
    return urls::encode(text, urls::unreserved_chars, options);
}

}  // namespace

std::string docker_request_target(const DockerRequest& request) {
    urls::url target;
    target.set_path_absolute(true);
    auto segments = target.segments();
    segments.push_back("v" + std::string(DOCKER_API_VERSION));
    for (const auto& segment : request.path) segments.push_back(segment);
    if (!request.query.empty()) {
        auto params = target.encoded_params();
        for (const auto& [key, value] : request.query) {
            params.append({urls::pct_string_view(form_encode(key)), urls::pct_string_view(form_encode(value))});
        }
    }
    return std::string(target.buffer());
}

std::string_view method_name(DockerMethod method) {
    switch (method) {
        case DockerMethod::Get: return "GET";
        case DockerMethod::Post: return "POST";
        case DockerMethod::Delete: return "DELETE";
    }
    return "GET";
}

}  // namespace tolvik::platform
