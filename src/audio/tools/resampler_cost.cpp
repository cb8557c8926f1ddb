// quorvel-resampler-cost: what the resampler costs at every rate that the microphone backend
// records at (every rate Resampler::follows_in_real_time accepts). For each rate it makes a
// converter and feeds it SECONDS of noise in 10 ms buffers, timing both on the thread's CPU
// clock, and prints the worst of each:
//
//   rates: 6409 (8000 to 192000 Hz)
//   worst conversion: 0.41 % of real time at 44000 Hz
//   slowest creation: 12.3 ms at 8800 Hz
//
// Usage: quorvel-resampler-cost [SECONDS]   (default 1)

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "audio/resample.hpp"

namespace {

double cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  using quorvel::audio::Resampler;
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  if (seconds <= 0) {
    std::fputs("usage: quorvel-resampler-cost [SECONDS]\n", stderr);
    return 2;
  }
  std::mt19937 random(1);
  std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
  std::vector<float> signal(static_cast<std::size_t>(192000 * seconds) + 1);
  for (auto& v : signal) v = noise(random);

  std::size_t count = 0;
  double worst_share = 0, worst_create = 0;
  std::uint32_t worst_share_rate = 0, worst_create_rate = 0, lowest = 0, highest = 0;
  std::vector<float> out;
  for (std::uint32_t rate = 1; rate <= 192000; ++rate) {
    if (!Resampler::follows_in_real_time(rate)) continue;
    ++count;
    if (!lowest) lowest = rate;
    highest = rate;
    const double t0 = cpu_seconds();
    auto r = Resampler::create(rate);
    const double t1 = cpu_seconds();
    if (!r) {
      fmt::print(stderr, "quorvel-resampler-cost: {} Hz: {}\n", rate, r.error().message);
      return 1;
    }
    const std::size_t frames = static_cast<std::size_t>(rate * seconds);
    const std::size_t buffer = rate / 100;
    for (std::size_t at = 0; at < frames; at += buffer) {
      out.clear();
      const std::size_t n = std::min(buffer, frames - at);
      if (!r->push(std::span(signal).subspan(at, n), out)) return 1;
    }
    out.clear();
    if (!r->flush(out)) return 1;
    const double t2 = cpu_seconds();
    const double share = (t2 - t1) / (static_cast<double>(frames) / rate);
    if (share > worst_share) {
      worst_share = share;
      worst_share_rate = rate;
    }
    if (t1 - t0 > worst_create) {
      worst_create = t1 - t0;
      worst_create_rate = rate;
    }
  }
  fmt::print("rates: {} ({} to {} Hz)\n", count, lowest, highest);
  fmt::print("worst conversion: {:.3f} % of real time at {} Hz\n", worst_share * 100,
             worst_share_rate);
  fmt::print("slowest creation: {:.1f} ms at {} Hz\n", worst_create * 1000, worst_create_rate);
  return 0;
}
