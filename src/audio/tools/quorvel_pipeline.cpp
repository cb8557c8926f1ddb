// quorvel-pipeline IN.wav OUT.wav: runs a WAV file through the recording pipeline (mix-down,
// resampler, level meter, 16-bit conversion, framer, WAV writer) buffer by buffer, the way a
// recording processes its microphone, and prints what the recording would report.
//
//   input rate=48000 channels=2 format=f32 frames=480000
//   level rms=0.12 peak=0.5          one line per level report
//   chunk start=0 samples=1920       one line per chunk handed on
//   summary samples_written=160000 chunks=84 levels=150
//
// Options: --buffer FRAMES (frames per push; 0 pushes the whole file at once; default 10 ms of
// input) or --random-buffers SEED (sizes from 1 to 5,000 frames). OUT must not exist.

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "audio/framer.hpp"
#include "audio/tools/wav_reader.hpp"

namespace {

using namespace quorvel;

class PrintingEvents : public EventSink {
 public:
  void emit(AppEvent event) override {
    if (const auto* level = std::get_if<events::Level>(&event)) {
      fmt::print("level rms={} peak={}\n", level->rms, level->peak);
      ++count;
    }
  }
  std::uint64_t count = 0;
};

class PrintingChunks : public audio::ChunkSink {
 public:
  void on_chunk(std::vector<std::uint8_t> bytes, std::uint64_t start_sample) override {
    fmt::print("chunk start={} samples={}\n", start_sample, bytes.size() / 2);
    ++count;
  }
  void on_pause() override {}
  void on_resume() override {}
  void on_finish() override {}
  std::uint64_t count = 0;
};

int usage() {
  std::fputs("usage: quorvel-pipeline [--buffer FRAMES | --random-buffers SEED] IN.wav OUT.wav\n",
             stderr);
  return 2;
}

int fail_with(std::string_view what) {
  std::fflush(stdout);
  fmt::print(stderr, "quorvel-pipeline: {}\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::size_t> buffer_frames;
  std::optional<unsigned> random_seed;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if ((arg == "--buffer" || arg == "--random-buffers") && i + 1 < argc) {
      const unsigned long v = std::strtoul(argv[++i], nullptr, 10);
      if (arg == "--buffer") buffer_frames = v;
      else random_seed = static_cast<unsigned>(v);
    } else if (!arg.empty() && arg[0] == '-') {
      return usage();
    } else {
      paths.emplace_back(arg);
    }
  }
  if (paths.size() != 2) return usage();
  static char out_buffer[1 << 16];
  std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);

  auto reader = audio::tools::WavReader::open(paths[0]);
  if (!reader) return fail_with(reader.error());
  fmt::print("input rate={} channels={} format={} frames={}\n", reader->sample_rate(),
             reader->channels(), reader->format_name(), reader->frames());

  auto stage = audio::build_input_stage(reader->sample_rate(), reader->channels());
  if (!stage) return fail_with(stage.error().message);
  auto wav = audio::write_wav_header(paths[1]);
  if (!wav) return fail_with(io_error("녹음 파일을 만들 수 없습니다.", wav.error().message()).message);
  audio::Framer framer(std::move(*wav));
  framer.install_stage(std::move(*stage));

  PrintingEvents events;
  PrintingChunks chunks;
  std::mt19937 gen(random_seed.value_or(0));
  std::uniform_int_distribution<std::size_t> random_size(1, 5000);
  const std::size_t fixed = buffer_frames.value_or(std::max<std::uint32_t>(1, reader->sample_rate() / 100));
  std::vector<float> samples;
  for (;;) {
    const std::size_t frames = random_seed ? random_size(gen) : fixed == 0 ? reader->frames() : fixed;
    if (auto r = reader->read(std::max<std::size_t>(frames, 1), samples); !r) return fail_with(r.error());
    if (samples.empty()) break;
    if (auto r = framer.push_input(samples, true, events, &chunks); !r) {
      return fail_with(r.error().message);
    }
  }
  // The end of a recording: the resampler's tail, the last partial chunk, the final header.
  Status tail = framer.push_resampler_tail(events, &chunks);
  framer.flush(&chunks);
  chunks.on_finish();
  if (!tail) return fail_with(tail.error().message);
  if (auto ec = audio::finalize_wav_header(*framer.wav())) {
    return fail_with(io_error("녹음 파일을 끝맺지 못했습니다.", ec.message()).message);
  }
  fmt::print("summary samples_written={} chunks={} levels={}\n", framer.samples_total(),
             chunks.count, events.count);
  return 0;
}
