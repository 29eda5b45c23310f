#pragma once
// Work handed to the GLib main loop, and signal handlers that own their closures.
#include <chrono>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include <glib-object.h>

#include "platform/failure.h"

namespace ew {

// Runs a callable on the main loop, once; callable from any thread.
void run_on_main(std::function<void()> fn);

// Runs a callable on the main loop, once, `delay` from now: a timeout source of
// the default main context, so no thread waits for it. Callable from any thread.
void run_on_main_after(std::chrono::milliseconds delay, std::function<void()> fn);

// Signal closures: a heap std::function freed when the handler is disconnected.
template <typename F>
struct SignalClosure {
  F fn;
  std::string signal;  // named in the log when the handler throws
};

template <typename F>
void destroy_closure(gpointer data, GClosure*) {
  delete static_cast<SignalClosure<F>*>(data);
}

template <typename F, typename... Args>
gulong connect_signal(gpointer instance, const char* signal, F fn, GConnectFlags flags = GConnectFlags(0)) {
  auto* closure = new SignalClosure<F>{std::move(fn), signal};
  return g_signal_connect_data(
      instance, signal,
      G_CALLBACK(+[](Args... args, gpointer data) -> decltype(std::declval<F>()(args...)) {
        using Result = decltype(std::declval<F>()(args...));
        // An exception must not unwind through GLib's C frames.
        auto* closure = static_cast<SignalClosure<F>*>(data);
        try {
          return closure->fn(args...);
        } catch (...) {
          log_exception(closure->signal, std::current_exception());
          if constexpr (!std::is_void_v<Result>) return Result{};
        }
      }),
      closure, destroy_closure<F>, flags);
}

}  // namespace ew
