// A kept analyser process over the instance's settings: the same start as
// an instance's run, with pipes for its standard input and output.
#include "kept_process.h"

#include <errno.h>

#include <cstdlib>

#include "analysis_state.h"

namespace {

// The instance's console, but for the standard output (the pipe's) and,
// where the instance sends it nowhere of its own, the standard error (the
// nameless file's).
ProcessConsole keptConsole(const RunSlot* instance) {
  ProcessConsole console{};
  // With no console set on the instance, all fields stay empty, and the null errorTo then makes
  // startKeptProcess open a nameless file.
  if (const ProcessConsole* given = instance->state.settings.console) {
    console.errorTo = given->errorTo;
    console.errorAppends = given->errorAppends;
    console.environment = given->environment;
  }
  return console;
}

}  // namespace

int startKeptProcess(RunSlot* instance, std::uint64_t run, KeptProcess** made) {
  *made = nullptr;
  // Zeroed memory gives a null errors, a false finished and an errorsRead of 0, which the failure
  // path and the first calls on the process rely on.
  auto* kept = static_cast<KeptProcess*>(std::calloc(1, sizeof(KeptProcess)));
  if (kept == nullptr) return ENOMEM;
  kept->instance = instance;
  kept->run = run;
  kept->pipes = ProcessPipes{};
  RunSettings& settings = instance->state.settings;
  const ProcessConsole console = keptConsole(instance);
  int error = openProcessPipes(&kept->pipes);
#ifndef _WIN32
  const int folder = settings.folder.own ? settings.folder.descriptor : -1;
#else
  const int folder = -1;
#endif
  // Where the instance names an error file, errors stays null, and keptProcessErrors then has
  // nothing to hand back.
  if (error == 0 && console.errorTo == nullptr) error = openNamelessFile(folder, &kept->errors);
  ProcessEnd end{};
  if (error == 0) {
    ProcessOptions options{};
    options.ownGroup = true;
    options.endsLeftovers = true;
    options.watch = &instance->watch;
    options.console = &console;
    options.words = settings.words;
    options.streams[0] = kept->pipes.child[0];
    options.streams[1] = kept->pipes.child[1];
    options.streams[2] = kept->errors;
#ifdef _WIN32
    options.folder.path = settings.folder.own ? settings.folder.path : nullptr;
#else
    options.folder.descriptor = folder;
    options.folder.path = settings.folder.own ? settings.folder.path : nullptr;
    options.inherited = -1;
#endif
    error = startProcess(settings.commandLine, options, run, &kept->started, &end);
#ifdef _WIN32
    // A start can succeed and yet leave no process, when the run was stopped first; as an error it
    // takes the clean-up below instead of handing out an empty process.
    if (error == 0 && kept->started.process == nullptr) error = ECANCELED;
#else
    if (error == 0 && kept->started.child == 0) error = ECANCELED;
#endif
  }
  // Needed after success too: a copy of the child's output end held open here would keep the
  // reader from seeing the end of the output.
  closeChildEnds(&kept->pipes);
  if (error != 0) {
    closeProcessPipes(&kept->pipes);
    if (kept->errors != nullptr) std::fclose(kept->errors);
    std::free(kept);
    return error;
  }
  *made = kept;
  return 0;
}

void endKeptProcess(KeptProcess* kept) {
  if (!kept->finished) endStartedProcess(&kept->instance->watch, kept->run, true);
}

bool keptProcessEnded(const KeptProcess* kept) { return kept->finished || startedProcessEnded(kept->started); }

int finishKeptProcess(KeptProcess* kept) {
  // Reaping happens once; a later call returns the status stored in end.
  if (!kept->finished) {
    kept->end = ProcessEnd{};
    finishProcess(&kept->started, &kept->instance->watch, &kept->end);
    kept->finished = true;
  }
  return kept->end.statusKnown ? kept->end.status : -1;
}

void freeKeptProcess(KeptProcess* kept) {
  if (kept == nullptr) return;
  // Its input closed first, so that a process that ends at the end of its
  // input has ended by the time it is reaped.
  closeProcessPipes(&kept->pipes);
  // The end is asked for before the reap because finishKeptProcess waits, and a process that
  // ignores its closed input could hold that wait forever.
  endKeptProcess(kept);
  finishKeptProcess(kept);
  if (kept->errors != nullptr) std::fclose(kept->errors);
  std::free(kept);
}

long writeKeptProcess(KeptProcess* kept, const char* bytes, std::size_t count) {
  int error = 0;
  return writeToProcess(&kept->pipes, bytes, count, &error);
}

long readKeptProcess(KeptProcess* kept, char* into, std::size_t capacity) {
  int error = 0;
  return readFromProcess(&kept->pipes, into, capacity, &error);
}

int awaitKeptProcess(const KeptProcess* kept, bool writing, int milliseconds) {
  int ready = 0;
#ifdef _WIN32
  const int endDescriptor = -1;
#else
  // Once reaped, the process has no end left to wait for, so its descriptor is no longer passed
  // on.
  const int endDescriptor = kept->finished ? -1 : kept->started.descriptor;
#endif
  if (awaitProcessPipes(kept->pipes, writing, endDescriptor, milliseconds, &ready) != 0) return -1;
  return ready;
}

long keptProcessErrors(KeptProcess* kept, char* into, std::size_t capacity) {
  if (kept->errors == nullptr) return 0;
  const long got = readNamelessFile(kept->errors, &kept->errorsRead, into, capacity);
  // With 250 new bytes and a capacity of 100, the call returns the first 100 and moves errorsRead
  // past the other 150, so the next text does not get this one's errors.
  skipNamelessFile(kept->errors, &kept->errorsRead);
  // A failed read counts as no error text.
  return got < 0 ? 0 : got;
}
