#pragma once
// Runs curl transfers on the event loop: one curl multi handle per io_context whose
// sockets and timer Asio watches, so no thread ever waits on the network for a transfer.

#include <boost/asio/awaitable.hpp>
#include <curl/curl.h>

namespace tolvik::platform {

// Runs a configured easy handle to its end on the calling coroutine's io_context and gives
// curl's result; a cancelled caller's transfer is taken off at once and gives
// CURLE_ABORTED_BY_CALLBACK. The handle must outlive the call; afterwards it can be asked
// for its outcome (curl_easy_getinfo) and cleaned up. Its sockets are close-on-exec.
boost::asio::awaitable<CURLcode> run_transfer(CURL* easy);

}  // namespace tolvik::platform
