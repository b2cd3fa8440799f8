#pragma once

// Inside the transport only: the address of a Unix-domain socket path.

#include <sys/un.h>

#include <cstring>
#include <string>

namespace qor::ipc::detail {

// False when the path does not fit the address.
inline bool FillUnixAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace qor::ipc::detail
