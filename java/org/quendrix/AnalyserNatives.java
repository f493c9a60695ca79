package org.quendrix;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.CharBuffer;
import java.nio.charset.CharacterCodingException;
import java.nio.charset.Charset;
import java.nio.charset.CharsetEncoder;
import java.nio.charset.CodingErrorAction;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.HashMap;
import java.util.Map;

/**
 * The natives of the analyser instances. A handle names one instance's
 * native state. Its run's holder makes the calls on it one at a time (a
 * library thread may make the wait for a begun run's end in its place,
 * while the holder parks, calling at most endRun). A thread that does not
 * hold the run (the sweep, the time limit, cancel, close) calls only
 * {@link #hasEnded}, {@link #endRun} and {@link #stop},
 * under the monitor of the Java state that owns the handle, which
 * {@link #free} is called under too: none is made after it.
 */
final class AnalyserNatives {
    static {
        NativeLoader.load();
    }

    private AnalyserNatives() {}

    static final boolean WINDOWS = System.getProperty("os.name", "").startsWith("Windows");
    /**
     * How names and the system's messages are written as bytes: on Windows
     * UTF-8 (the library turns them into the wide names), elsewhere the
     * encoding in which the JVM itself names files.
     */
    static final Charset NAMES = WINDOWS ? StandardCharsets.UTF_8 : systemNames();

    /** The reason of each code that begin and finish give, found by the name that the library gives the code. */
    private static final AnalysisException.Reason[] REASONS = reasonsByCode();

    /** Why open made no state: the causes that the Java side tells apart, by the library's names. */
    enum OpenFailure {
        NO_MEMORY, BAD_FOLDER, NO_INPUT_FILE, LONG_COMMAND_LINE, BAD_COMMAND_LINE, NO_PROGRAM, NO_INPUT_PLACEHOLDER,
        NO_OUTPUT_PLACEHOLDER, UNRENAMABLE_FILES
    }

    /** The failure of each code of open's (the first element of its failure array), found by the name that the library gives the code. */
    private static final Map<Integer, OpenFailure> OPEN_FAILURES = openFailuresByCode();

    private static final Map<String, Integer> LIMITS = byName(namesByCode(limits()));
    /** The most bytes of a command line given as one string (trelk.ini's first line alike): Analyser's, the library's. */
    static final int COMMAND_LINE_BYTES = sameLimit("COMMAND_LINE_BYTES", Analyser.MAX_COMMAND_LINE_BYTES);
    /** The most bytes of a work file's name in a command line of words. */
    static final int WORK_FILE_BYTES = limit("WORK_FILE_BYTES");
    /** The most bytes of the output that one readOutput gives. */
    static final int OUTPUT_CHUNK = limit("OUTPUT_CHUNK");

    private static final String[] MARKERS = markerLines();
    /** The line before a text in the input file, and the line after it, with "\n" line ends. */
    static final String OPENING_MARKER = MARKERS[0];
    static final String CLOSING_MARKER = MARKERS[1];

    private static String[] markerLines() {
        byte[] both = markers();
        String text = both == null ? "" : new String(both, StandardCharsets.US_ASCII);
        int zero = text.indexOf('\0');
        if (zero < 0) throw new IllegalStateException("The native library gave no markers");
        return new String[] {text.substring(0, zero), text.substring(zero + 1)};
    }

    private static Map<String, Integer> byName(Map<Integer, String> names) {
        Map<String, Integer> values = new HashMap<>();
        names.forEach((value, name) -> values.put(name, value));
        return values;
    }

    private static int limit(String name) {
        Integer value = LIMITS.get(name);
        if (value == null) throw new IllegalStateException("The native library gave no " + name);
        return value;
    }

    /** The library's limit of that name, which the API documents as documented: a library with another is refused. */
    private static int sameLimit(String name, int documented) {
        int value = limit(name);
        if (value != documented) {
            throw new IllegalStateException("The native library's " + name + " is " + value + ", not " + documented);
        }
        return value;
    }

    /** The reason of a run's code (not 0). */
    static AnalysisException.Reason reason(int code) {
        AnalysisException.Reason reason = code > 0 && code < REASONS.length ? REASONS[code] : null;
        if (reason == null) throw new IllegalStateException("The native library gave an unknown reason: " + code);
        return reason;
    }

    /** The failure of open's code. */
    static OpenFailure openFailure(int code) {
        OpenFailure failure = OPEN_FAILURES.get(code);
        if (failure == null) throw new IllegalStateException("The native library gave an unknown open failure: " + code);
        return failure;
    }

    private static Map<Integer, OpenFailure> openFailuresByCode() {
        Map<Integer, OpenFailure> failures = new HashMap<>();
        namesByCode(openFailureCodes()).forEach((code, name) -> failures.put(code, OpenFailure.valueOf(name)));
        return failures;
    }

    /** "NAME=code" lines, in ASCII, as a map from code to name. */
    static Map<Integer, String> namesByCode(byte[] lines) {
        if (lines == null) throw new IllegalStateException("The native library gave no codes");
        Map<Integer, String> names = new HashMap<>();
        for (String line : new String(lines, StandardCharsets.US_ASCII).split("\n")) {
            int equals = line.indexOf('=');
            names.put(Integer.parseInt(line.substring(equals + 1)), line.substring(0, equals));
        }
        return names;
    }

    private static AnalysisException.Reason[] reasonsByCode() {
        Map<Integer, String> names = namesByCode(reasonCodes());
        int top = 0;
        for (int code : names.keySet()) top = Math.max(top, code);
        AnalysisException.Reason[] reasons = new AnalysisException.Reason[top + 1];
        for (Map.Entry<Integer, String> name : names.entrySet()) {
            reasons[name.getKey()] = AnalysisException.Reason.valueOf(name.getValue());
        }
        return reasons;
    }

    /**
     * text's bytes in NAMES, as the system takes a name or a command line:
     * an IOException, naming what, where a character cannot be written so
     * or the text holds a zero character.
     */
    static byte[] systemBytes(String text, String what) throws IOException {
        CharsetEncoder encoder = NAMES.newEncoder().onMalformedInput(CodingErrorAction.REPORT)
                .onUnmappableCharacter(CodingErrorAction.REPORT);
        try {
            ByteBuffer bytes = encoder.encode(CharBuffer.wrap(text));
            byte[] all = Arrays.copyOf(bytes.array(), bytes.limit());
            for (byte b : all) {
                if (b == 0) throw new IOException(what + " holds a zero character: \"" + text + "\"");
            }
            return all;
        } catch (CharacterCodingException e) {
            throw new IOException(what + " cannot be written in the system's encoding (" + NAMES + "): \"" + text
                    + "\"", e);
        }
    }

    private static Charset systemNames() {
        String name = System.getProperty("sun.jnu.encoding");
        try {
            if (name != null) return Charset.forName(name);
        } catch (IllegalArgumentException unknown) {
            // the JVM's default below
        }
        return Charset.defaultCharset();
    }

    /**
     * Makes an instance: its folder (by name on Windows, as bytes elsewhere),
     * its command line (null: the folder's trelk.ini, else the default), which
     * of the runs at once it is for (1 for the first; from the second on,
     * the library renames the work files for it) and time limit. The
     * handle, or 0 with the cause (its code, see {@link #openFailure}) and
     * the system's error (its domain and code) in the three elements of
     * failure, and the command line as it was taken (trelk.ini's or the
     * default, renamed for the run) in taken's first element.
     */
    static native long open(String folder, byte[] folderBytes, byte[] commandLine, int run, int timeLimit,
            int[] failure, byte[][] taken);

    /**
     * The same for a command line of words: each word's bytes and a zero
     * byte after it. The library names the work files where placeholders
     * stand for them or standardStreams makes them the analyser's standard
     * input, output and error; else they are the words after "-i", "-o"
     * and "-e".
     */
    static native long openWords(String folder, byte[] folderBytes, byte[] words, boolean standardStreams, int run,
            int timeLimit, int[] failure);

    static native byte[] commandLine(long handle);

    /**
     * Lets handle take the work files' lock together with the instance
     * with, whose runs may overlap with its own; false when there is no
     * memory for it.
     */
    static native boolean shareLock(long handle, long with);

    /**
     * Has the folder (its name's bytes) removed with all it holds when the
     * JVM ends, however it ends, or, held false, no longer; false where
     * nothing would remove it (Windows, a system without the keeper).
     */
    static native boolean holdFolder(byte[] folder, boolean held);

    /**
     * Sends the analyser's standard output and error to files (null: the
     * JVM's own), emptied first or appended to, and gives it an
     * environment (NAME=VALUE strings, each ending in a zero byte; null:
     * the JVM's). False when there is no memory for it, or a name cannot be
     * written in the system's terms.
     */
    static native boolean console(long handle, byte[] outputTo, boolean outputAppends, byte[] errorTo,
            boolean errorAppends, byte[] environment);

    /**
     * The one waiter for the ends of every run's analyser, or 0 where the
     * system has none (Linux before 5.3, where the keeper cannot be
     * started): then each run's end is waited for with {@link #await}, on
     * the caller's platform thread or on a quendrix-wait thread.
     */
    static native long waiterOpen();

    /**
     * Blocks until at least one run begun with the waiter has ended, and
     * puts their run numbers into runs: their count, or -1 when the wait
     * failed.
     */
    static native int waiterWait(long waiter, long[] runs);

    /**
     * Every run's first step: writes the input file (the text's bytes
     * between the markers that the library writes, or, wholeFile, the whole
     * file's bytes as they are) and starts the analyser as run number run,
     * and returns at once: 0 once it runs (the waiter, if not 0, then tells
     * run at its end), else the code of the run's failure (see
     * {@link #reason}), as {@link #finish} gives it. The thread's interrupt stops the writing.
     */
    static native int begin(long handle, byte[] text, boolean wholeFile, long waiter, long run);

    /**
     * Blocks until the begun run's analyser has ended, asking the thread's
     * interrupt every 10 ms: an interrupt ends the run with all it
     * started, as {@link #endRun} does for an interrupt.
     */
    static native void await(long handle, long run);

    /** The result of a begun run once its analyser has ended: 0, or the code of its reason. */
    static native int finish(long handle);

    /**
     * Ends run number run if it runs still, with all it started: at its time
     * limit, or, interrupted, as an interrupt ends it. From any thread.
     */
    static native void endRun(long handle, long run, boolean interrupted);

    /** Whether the analyser of the run begun on handle has ended (or never started). */
    static native boolean hasEnded(long handle);

    /** The message of the last failure. */
    static native byte[] failure(long handle);

    /** The last run's error file, its first 64 KiB. */
    static native byte[] errorText(long handle);

    static native int exitStatus(long handle);

    /** The next bytes of the output into buffer: their count, 0 at its end, -1 when it cannot be read. */
    static native int readOutput(long handle, byte[] buffer);

    /** Closes the output and removes the work files. */
    static native void discard(long handle);

    /** Stops the run in progress and any later one; may be called from any thread. */
    static native void stop(long handle);

    /**
     * Has the state's runs give their analyser's standard output and error
     * (each) to console files of their own, which readConsole reads.
     */
    static native void consoleLines(long handle, boolean output, boolean error);

    /**
     * The next bytes that the run's analyser wrote to its standard output
     * (which 0) or error (1), into into: their count, 0 where there are
     * none yet, -1 where it cannot be read. May be called from one thread
     * other than the run's while the run holds its slot, until closeConsole.
     */
    static native int readConsole(long handle, int which, byte[] into);

    /** Closes the run's console files; no readConsole runs meanwhile. */
    static native void closeConsole(long handle);

    /** Frees the run buffers of a state that no run holds; its next run makes them again. */
    static native void idle(long handle);

    static native void free(long handle);

    /** The system's words for an error that open gave: its domain and code. */
    static native byte[] systemMessage(int domain, int code);

    /**
     * Null where the library's keeper starts the analysers (started now if
     * need be), else why it cannot: the step of its start that failed and
     * the system's words for the error.
     */
    static native byte[] keeperAbsence();

    /** The codes of a run's reasons, as "NAME=code" lines. */
    static native byte[] reasonCodes();

    /** The codes of open's failures, as "NAME=code" lines. */
    static native byte[] openFailureCodes();

    /** The library's limits as "NAME=value" lines, in ASCII. */
    static native byte[] limits();

    /** The opening marker, a zero byte, and the closing marker, in ASCII. */
    static native byte[] markers();
}
