/*
 * Runs the elevation button's click worker on a detached thread. Each click popped from the queue
 * shows the asking status and runs one time-limited request. The outcome then picks a status:
 * granted writes the line and calls cancel, declined only shows a status, and any other error is
 * written out as well.
 */
#include "elevate/button.h"

#include <thread>

namespace orvanta::elevate {

Error ErrUACCancelled() { return Error("geannuleerd bij UAC", kUACCancelled); }

void StartButton(std::stop_token stop, agent::Request* clicks, StatusFn status, std::shared_ptr<agent::Writer> out,
                 std::function<void()> cancel, RequestFn request) {
  if (clicks == nullptr) return;
  std::thread([stop, clicks, status = std::move(status), out = std::move(out), cancel = std::move(cancel),
               request = std::move(request)] {
    while (!stop.stop_requested()) {
      // A false Pop ends the worker without any status.
      if (!clicks->Pop(stop)) return;
      status(kStatusAsking);
      const Error err = request(kRequestLimit);
      if (!err) {
        status(kStatusGranted);
        out->Write(kLineGranted);
        // cancel comes after the write, so the granted line is out before the program ends.
        cancel();
        return;
      }
      // A declined prompt writes no line and waits for the next click.
      if (err.Is(kUACCancelled)) {
        status(kStatusDeclined);
        continue;
      }
      out->Write("Beheerdersrechten: " + err.text() + "\n");
      status(err.Is(kNotHeld) ? kStatusNotHeld : kStatusFailed);
    }
  }).detach();
}

}  // namespace orvanta::elevate
