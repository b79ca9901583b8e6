// The client session: start the host, send each line as a frame, print every frame back.
#include "client/client.h"

#include <chrono>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "base/json.h"
#include "platform/blocking_queue.h"
#include "platform/child_process.h"
#include "runtime/framing.h"
#include "runtime/protocol.h"

namespace ov {

namespace {

constexpr const char* USAGE =
    "usage: ov-host-client [options] HOST_PROGRAM [HOST_ARGS...]\n"
    "Sends each JSON line of standard input (or --file) to the host as one native-messaging\n"
    "frame and prints every reply and event as one JSON line.\n"
    "  --origin ORIGIN  caller origin passed to the host (default: the current extension's)\n"
    "  --no-origin      pass no origin argument (a host started by hand)\n"
    "  --file PATH      read the commands from PATH instead of standard input\n"
    "  --timeout SEC    longest wait for a reply, and for the host to exit (default 10)\n"
    "  --no-wait        do not wait for the reply to a line with an id before the next line\n"
    "  --linger SEC     keep the port open SEC seconds after the last line (events arrive)\n"
    "After the last line the client closes the port, waits for the host to exit and returns\n"
    "its exit status.\n";

struct Options {
  std::string origin{EXTENSION_ORIGINS[0]};
  bool send_origin = true;
  std::string file;
  double timeout_sec = 10.0;
  bool wait_replies = true;
  double linger_sec = 0.0;
  std::string program;
  std::vector<std::string> host_args;
};

std::optional<Options> parse(const std::vector<std::string>& argv, std::ostream& err) {
  Options options;
  std::size_t i = 1;
  const auto value = [&](const std::string& flag) -> std::optional<std::string> {
    if (i + 1 >= argv.size()) {
      err << flag << " needs a value\n";
      return std::nullopt;
    }
    return argv[++i];
  };
  try {
    for (; i < argv.size(); ++i) {
      const std::string& arg = argv[i];
      if (arg == "--origin") {
        const auto v = value(arg);
        if (!v)
          return std::nullopt;
        options.origin = *v;
      } else if (arg == "--no-origin") {
        options.send_origin = false;
      } else if (arg == "--file") {
        const auto v = value(arg);
        if (!v)
          return std::nullopt;
        options.file = *v;
      } else if (arg == "--timeout") {
        const auto v = value(arg);
        if (!v)
          return std::nullopt;
        options.timeout_sec = std::stod(*v);
      } else if (arg == "--linger") {
        const auto v = value(arg);
        if (!v)
          return std::nullopt;
        options.linger_sec = std::stod(*v);
      } else if (arg == "--no-wait") {
        options.wait_replies = false;
      } else if (arg == "--help" || arg == "-h") {
        err << USAGE;
        return std::nullopt;
      } else if (arg.rfind("--", 0) == 0 && options.program.empty()) {
        err << "unknown option " << arg << "\n" << USAGE;
        return std::nullopt;
      } else {
        options.program = arg;
        options.host_args.assign(argv.begin() + static_cast<long>(i) + 1, argv.end());
        break;
      }
    }
  } catch (const std::exception&) {
    err << "a number was expected\n";
    return std::nullopt;
  }
  if (options.program.empty()) {
    err << USAGE;
    return std::nullopt;
  }
  if (options.send_origin)
    options.host_args.insert(options.host_args.begin(), options.origin);
  return options;
}

// What the reader thread has seen, shared with the sending thread.
struct Inbox {
  std::mutex output;  // held while writing to out or err
  // The ids of the replies, in their compact JSON form and in arrival order; closed when the
  // host's output ends.
  BlockingQueue<std::string> reply_ids;
};

// Waits at most `timeout_sec` for the reply with `id`, passing over the others. True when it
// came or the host's output ended; false when the time ran out.
bool await_reply(BlockingQueue<std::string>& reply_ids, const std::string& id, double timeout_sec) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_sec);
  for (;;) {
    const std::optional<std::string> seen =
        reply_ids.pop(std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()));
    if (seen) {
      if (*seen == id)
        return true;
      continue;
    }
    return reply_ids.ended();
  }
}

}  // namespace

int run_client(const std::vector<std::string>& argv, std::istream& in, std::ostream& out,
               std::ostream& err) {
  const std::optional<Options> parsed = parse(argv, err);
  if (!parsed)
    return 1;
  const Options& options = *parsed;

  std::ifstream file;
  if (!options.file.empty()) {
    file.open(options.file);
    if (!file) {
      err << "cannot read " << options.file << "\n";
      return 1;
    }
  }
  std::istream& commands = options.file.empty() ? in : file;

  std::optional<ChildProcess> host;
  try {
    host.emplace(options.program, options.host_args);
  } catch (const std::exception& e) {
    err << "cannot start " << options.program << ": " << e.what() << "\n";
    return 1;
  }

  Inbox inbox;
  std::thread reader([&] {
    const ReadSome read_some = [&](char* buffer, std::size_t size) {
      return host->read_some(buffer, size);
    };
    try {
      while (const std::optional<std::string> payload = read_frame(read_some)) {
        const std::optional<Json> message = decode_payload(*payload);
        std::lock_guard<std::mutex> lock(inbox.output);
        if (!message) {
          err << "host sent an undecodable frame of " << payload->size() << " bytes\n";
          continue;
        }
        out << encode_compact(*message) << std::endl;
        if (message->is_object() && message->contains("id")) {
          inbox.reply_ids.push(encode_compact((*message)["id"]));
        }
      }
    } catch (const std::exception& e) {
      std::lock_guard<std::mutex> lock(inbox.output);
      err << "reading from the host failed: " << e.what() << "\n";
    }
    inbox.reply_ids.close();
  });

  int status = 0;
  bool timed_out = false;
  std::string line;
  while (std::getline(commands, line)) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos)
      continue;
    const std::optional<Json> command = decode_payload(line);
    // A line that is not JSON is sent as it is: that is how a page's garbage looks.
    const std::string frame = command ? encode_frame(*command) : frame_bytes(line);
    if (!host->write(frame)) {
      std::lock_guard<std::mutex> lock(inbox.output);
      err << "the host stopped reading\n";
      break;
    }
    if (!options.wait_replies || !command || !command->is_object() || !command->contains("id")) {
      continue;
    }
    const std::string id = encode_compact((*command)["id"]);
    if (!await_reply(inbox.reply_ids, id, options.timeout_sec)) {
      std::lock_guard<std::mutex> lock(inbox.output);
      err << "no reply with id " << id << " within " << options.timeout_sec << " s\n";
      timed_out = true;
      break;
    }
  }
  if (options.linger_sec > 0 && !timed_out) {
    std::this_thread::sleep_for(std::chrono::duration<double>(options.linger_sec));
  }

  host->close_input();
  const std::optional<int> exit_status = host->wait(options.timeout_sec);
  if (!exit_status) {
    err << "the host did not exit within " << options.timeout_sec << " s; killing it\n";
    host->kill();
    host->wait(options.timeout_sec);
    status = 3;
  } else {
    status = *exit_status;
  }
  reader.join();
  {
    std::lock_guard<std::mutex> lock(inbox.output);
    err << "host exited with status " << (exit_status ? *exit_status : -1) << "\n";
  }
  return timed_out ? 3 : status;
}

}  // namespace ov
