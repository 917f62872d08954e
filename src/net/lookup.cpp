/*
 * Resolves a host name and port to numeric address strings, either with a given Resolver or with
 * the system's resolver, without letting a slow resolver hold up the caller past its limit or
 * stop. The resolver runs on a detached thread, and the caller and that thread share one Eventual
 * that the thread fills and the caller waits on with its clock.
 */
#include "net/lookup.h"

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/eventual.h"
#include "net/errors.h"

namespace orvanta::net {

Result<std::vector<std::string>> SystemResolve(const std::string& host, uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::resolver resolver(io);
  boost::system::error_code ec;
  const auto results = resolver.resolve(host, std::to_string(port), ec);
  // A resolver failure is wrapped with the host's name, so the text names the address that could
  // not be found.
  if (ec) return Fail(Error::Wrap("adres " + host, SystemError(ec)));
  std::vector<std::string> addresses;
  for (const auto& entry : results) addresses.push_back(entry.endpoint().address().to_string());
  if (addresses.empty()) return Fail("adres " + host + ": geen adressen");
  return addresses;
}

Result<std::vector<std::string>> Lookup(const Resolver& resolve, const std::string& host, uint16_t port,
                                        Clock& clock, std::stop_token stop, Duration limit) {
  using Answer = Result<std::vector<std::string>>;
  auto answer = std::make_shared<Eventual<Answer>>();
  // The lambda takes copies of resolve, host and port because the detached thread may outlive this
  // call and its arguments.
  std::thread([answer, resolve, host, port] {
    // An exception would end the process on this thread: it is the lookup's error.
    try {
      answer->Set(resolve ? resolve(host, port) : SystemResolve(host, port));
    } catch (...) {
      answer->Set(Fail(CaughtError()));
    }
  }).detach();
  std::optional<Answer> got = answer->Wait(clock, stop, limit);
  if (got) return std::move(*got);
  return Fail(stop.stop_requested() ? StoppedError() : TimeoutError());
}

}  // namespace orvanta::net
