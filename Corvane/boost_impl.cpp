// The one translation unit that compiles Boost.Asio, its SSL layer and Boost.Beast
// (separate compilation), so no other file instantiates their implementation.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
