#include "support/tramello_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

TramelloRun::TramelloRun(const char* binary) {
  dir_ = fs::canonical(exeDir_.path()).string();
  exe_ = dir_ + "/tramello";
  std::error_code ec;
  if (!fs::copy_file(binary, exe_, ec)) {
    ADD_FAILURE() << "cannot copy " << binary << ": " << ec.message();
  }
}

std::string TramelloRun::log() const { return readFile(dir_ + "/tramello.log"); }
std::string TramelloRun::stdoutText() const { return readFile(work_.file("stdout")); }
std::string TramelloRun::stderrText() const { return readFile(work_.file("stderr")); }

void TramelloRun::writeConfig(const std::string& json) const {
  std::ofstream(dir_ + "/config.json", std::ios::binary | std::ios::trunc) << json;
}

std::unique_ptr<Process> TramelloRun::start(std::vector<std::string> args,
                                            ProcessOptions opts) const {
  opts.workDir = work_.path();
  if (opts.stdoutPath == "/dev/null") opts.stdoutPath = work_.file("stdout");
  opts.stderrPath = work_.file("stderr");
  return std::make_unique<Process>(exe_, std::move(args), opts);
}

std::optional<int> TramelloRun::run(std::vector<std::string> args) const {
  return start(std::move(args))->wait(std::chrono::seconds(20));
}
