// Owner of a tun interface: IP packets without packet information, one per read or write on its
// descriptor. The interface lives as long as the descriptor (it is not made persistent), so closing
// the owner removes it together with its addresses and routes, on every exit path.
#pragma once

#include <optional>
#include <string>

#include "core/base/unique_fd.h"
#include "core/ppp/config.h"

namespace ppp {

class TunDevice {
 public:
  // Creates the interface, named after `name` when it is not empty (a pattern such as "cvtun%d" is
  // allowed) or by the kernel otherwise. The descriptor is non-blocking and closed on exec. Nothing
  // on failure, with the errno value in `error`.
  [[nodiscard]] static std::optional<TunDevice> open(const std::string& name, int& error);

  [[nodiscard]] int fd() const { return fd_.get(); }
  [[nodiscard]] const std::string& name() const { return name_; }

  // Interface settings; each returns 0 or the errno value of the failed call.
  [[nodiscard]] int setIpv4(Ipv4 local, Ipv4 peer);
  [[nodiscard]] int setMtu(int mtu);
  [[nodiscard]] int setUp(bool up);
  // Adds the link-local address fe80::<id>/64.
  [[nodiscard]] int addIpv6LinkLocal(InterfaceId id);

 private:
  TunDevice(UniqueFd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}

  UniqueFd fd_;
  std::string name_;
};

}  // namespace ppp
