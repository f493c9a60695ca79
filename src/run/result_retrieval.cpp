// Handing the analyser's output back one piece per call, or as bytes, and removing
// the work files once it has been read to its end.
#include "result_retrieval.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "analysis_state.h"
#include "file_guard.h"
#include "file_lock.h"
#include "work_folder.h"
#include "work_paths.h"

namespace {

constexpr std::size_t MAX_PIECE = LINE_READ_LIMIT - 1;

// Length of the next piece at the front of the buffer: through its first LF,
// or MAX_PIECE bytes, or, at the end of the stream, what is left. Zero when
// more bytes must be read first to tell.
std::size_t nextPieceLength(const ResultBuffer& buffer, bool atEnd) {
  const std::size_t available = buffer.end - buffer.start;
  const char* begin = buffer.bytes + buffer.start;
  const void* lf = std::memchr(begin, '\n', available < MAX_PIECE ? available : MAX_PIECE);
  if (lf != nullptr) return static_cast<std::size_t>(static_cast<const char*>(lf) - begin) + 1;
  if (available >= MAX_PIECE) return MAX_PIECE;
  return atEnd ? available : 0;
}

// Moves what is left to the front of the buffer and reads on behind it.
// Returns false on a read error, which is cleared so that the next request
// tries again from where the stream stands.
bool refill(std::FILE* stream, ResultBuffer* buffer) {
  const std::size_t left = buffer->end - buffer->start;
  std::memmove(buffer->bytes, buffer->bytes + buffer->start, left);
  buffer->start = 0;
  buffer->end = left;
  buffer->end += std::fread(buffer->bytes + left, 1, RESULT_BUFFER_SIZE - left, stream);
  buffer->atEnd = std::feof(stream) != 0;
  if (buffer->end == left && std::ferror(stream)) {
    std::clearerr(stream);
    return false;
  }
  return true;
}

// Copies the next piece of the output, read ahead into buffer, into piece
// and returns its length, or -1 when there is none: at the end of the
// stream (feof is then set) or on a read error. Pieces follow the line rule
// of a line read with LINE_READ_LIMIT, and zero bytes are data like any
// other.
int readPiece(std::FILE* stream, ResultBuffer* buffer, char* piece) {
  for (;;) {
    const std::size_t length = nextPieceLength(*buffer, buffer->atEnd);
    if (length > 0) {
      std::memcpy(piece, buffer->bytes + buffer->start, length);
      buffer->start += length;
      return static_cast<int>(length);
    }
    if (buffer->atEnd || !refill(stream, buffer)) return -1;
  }
}

// Whether an open failed for want of something that a later try may find:
// a descriptor of the process's or the system's, or memory.
bool isPassingShortage(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

// Closes the output stream, if open, and drops what was read ahead from it.
void closeResultStream(AnalysisState* state) {
  if (state->output.stream != nullptr) std::fclose(state->output.stream);
  state->output.stream = nullptr;
  state->output.buffer.start = 0;
  state->output.buffer.end = 0;
  state->output.buffer.atEnd = false;
}

// Deletes the work file which (0 input, 1 output, 2 error) names, if any, in the
// state's folder, and empties the path. Files only, never a folder; a file
// that is not there, or cannot go, is no error.
void removeAndEmpty(AnalysisState* state, int which) {
  char* paths[3] = {state->run.inputPath, state->run.outputPath, state->run.errorPath};
  removeWorkFile(state, which);
  std::memset(paths[which], 0, WORK_PATH_SIZE);
}

}  // namespace

void releaseOutput(AnalysisState* state, WorkFiles files) {
  closeResultStream(state);
  if (files == WorkFiles::REMOVED) {
    removeAndEmpty(state, 1);
    removeAndEmpty(state, 2);
    removeAndEmpty(state, 0);
  }
  std::memset(state->run.outputPath, 0, WORK_PATH_SIZE);
  releaseFileLock(&state->run.inputLock);
}

int readResultPiece(AnalysisState* state, char* piece) {
  if (state->output.stream == nullptr) {
    if (state->run.outputPath[0] == '\0') return -1;
    const int error = openInFolder(state->settings.folder, state->run.outputPath, WORK_FILE_READ, &state->output.stream);
    if (error != 0) {
      // No descriptor (or memory) to open it with now: the output stays
      // pending, and the next request tries again.
      if (isPassingShortage(error)) return -1;
      // No output to read: the guard goes at once, the work files stay, and
      // no later request hands back an output for this run.
      releaseOutput(state, WorkFiles::KEPT);
      return -1;
    }
  }
  const int length = readPiece(state->output.stream, &state->output.buffer, piece);
  if (length >= 0) return length;
  if (std::feof(state->output.stream)) releaseOutput(state, WorkFiles::REMOVED);
  // Otherwise a read error: the stream stays open and the next call reads on.
  return -1;
}

int openOutput(AnalysisState* state) {
  closeResultStream(state);
  return openInFolder(state->settings.folder, state->run.outputPath, WORK_FILE_READ_BYTES, &state->output.stream);
}

long readOutputBytes(AnalysisState* state, char* bytes, std::size_t capacity) {
  if (state->output.stream == nullptr) return 0;
  const std::size_t got = std::fread(bytes, 1, capacity, state->output.stream);
  if (got > 0) return static_cast<long>(got);
  if (std::ferror(state->output.stream)) {
    state->outcome.error = errnoError(errno);
    std::clearerr(state->output.stream);
    return -1;
  }
  releaseOutput(state, WorkFiles::REMOVED);
  return 0;
}
