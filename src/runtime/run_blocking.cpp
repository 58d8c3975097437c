#include "runtime/run_blocking.hpp"

namespace tolvik::runtime {

// The shared blocking pool, built on first use and kept until exit.
boost::asio::thread_pool& blocking_pool() {
    static boost::asio::thread_pool pool(BLOCKING_POOL_THREADS);
    return pool;
}

}  // namespace tolvik::runtime
