// Asio's compiled part. Everything that includes Asio is built with
// ASIO_SEPARATE_COMPILATION, so Asio's non-template code is compiled here once instead of
// in every file that uses it.
#include <asio/impl/src.hpp>
