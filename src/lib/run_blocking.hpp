#pragma once
// run_blocking: runs the blocking part of a command on the runtime's blocking pool and waits for
// it without holding up a worker thread. Work that does not complete (it ended with an exception)
// becomes an error of the form its command reports:
//
//   run_blocking          recording, monitor, clip, upload and file commands: AppError code
//                         audio, "마이크를 열 수 없습니다. (작업이 중단되었습니다: {why})"
//   run_blocking_desktop  credential store and clipboard: the bare text
//                         "작업이 중단되었습니다: {why}"
//
// Call from a coroutine running on the runtime; it resumes on its own executor.

#include <string>
#include <type_traits>
#include <utility>

#include "error/app_error.hpp"
#include "runtime/runtime.hpp"

namespace quorvel {

// `work` returns Result<T>.
template <class F>
auto run_blocking(const runtime::Handle& rt, F work) -> runtime::Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto outcome = co_await rt.blocking(std::move(work));
  if (!outcome) co_return R(tl::unexpected(input_open_failed(interrupted_text(outcome.error()))));
  co_return std::move(*outcome);
}

// `work` returns tl::expected<T, std::string>.
template <class F>
auto run_blocking_desktop(const runtime::Handle& rt, F work)
    -> runtime::Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto outcome = co_await rt.blocking(std::move(work));
  if (!outcome) co_return R(tl::unexpected(interrupted_text(outcome.error())));
  co_return std::move(*outcome);
}

}  // namespace quorvel
