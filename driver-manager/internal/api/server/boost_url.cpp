// Boost.URL compiled into this library: Debian ships it as headers only.
#include <boost/url/src.hpp>
