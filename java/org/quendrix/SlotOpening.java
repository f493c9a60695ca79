package org.quendrix;

import static org.quendrix.AnalyserNatives.systemBytes;

import java.io.IOException;
import java.nio.file.FileSystemException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;

/**
 * The native states of a new Analyser, one per run at once: opened for its
 * folder, command line (or words), exchange, time limit, console and
 * environment, each further one sharing the first's guard of the folder;
 * and on failure every one freed again and a private folder removed, with
 * an IOException that says why.
 */
final class SlotOpening {
    private SlotOpening() {}

    /** What the native states are opened with: an Analyser.Builder's settings, taken as build() found them. */
    static final class Settings {
        final int concurrency;
        final Analyser.Exchange exchange;
        /** The command line as one string, or null: see commandWords. */
        final String commandLine;
        /** The command line as words, or null. */
        final List<String> commandWords;
        /** Milliseconds, 0 for none. */
        final int timeLimit;
        final ProcessBuilder.Redirect standardOutput;
        final ProcessBuilder.Redirect standardError;
        /** Whether the standard output's lines, and the standard error's, go to a consumer. */
        final boolean outputLines;
        final boolean errorLines;
        /** The changes to the JVM's environment, in their order; a null value removes. */
        final Map<String, String> environment;

        Settings(int concurrency, Analyser.Exchange exchange, String commandLine, List<String> commandWords,
                int timeLimit, ProcessBuilder.Redirect standardOutput, ProcessBuilder.Redirect standardError,
                boolean outputLines, boolean errorLines, Map<String, String> environment) {
            this.concurrency = concurrency;
            this.exchange = exchange;
            this.commandLine = commandLine;
            this.commandWords = commandWords;
            this.timeLimit = timeLimit;
            this.standardOutput = standardOutput;
            this.standardError = standardError;
            this.outputLines = outputLines;
            this.errorLines = errorLines;
            this.environment = new LinkedHashMap<>(environment);
        }
    }

    /** The opened states, and the command line as the library took it (trelk.ini's or the default). */
    static final class Opened {
        final long[] handles;
        final String commandLine;

        Opened(long[] handles, String commandLine) {
            this.handles = handles;
            this.commandLine = commandLine;
        }
    }

    static Opened open(Settings settings, Path work, Path privateFolder) throws IOException {
        long[] handles = new long[settings.concurrency];
        boolean streams = settings.exchange == Analyser.Exchange.STANDARD_STREAMS;
        List<String> words = settings.commandWords;
        // The standard streams take the command line as words: there are no work files in it to find.
        if (streams && words == null) {
            words = wordsOf(settings.commandLine);
            // No word: a program of no name, which is not found.
            if (words.isEmpty()) words = List.of("");
        }
        String line = words != null ? String.join(" ", words) : settings.commandLine;
        boolean made = false;
        boolean held = false;
        try {
            String name = work.toString();
            byte[] folderBytes = AnalyserNatives.WINDOWS ? null : systemBytes(name, "the work folder");
            // Removed by the keeper too, should the JVM die before close().
            if (privateFolder != null && folderBytes != null) {
                AnalyserNatives.holdFolder(folderBytes, true);
                held = true;
            }
            // The library names each further run's work files from its number.
            byte[] block = words == null ? null : wordBytes(words);
            for (int i = 0; words != null && i < handles.length; i++) {
                int[] failure = new int[3];
                handles[i] = AnalyserNatives.openWords(name, folderBytes, block, streams, i + 1, settings.timeLimit,
                        failure);
                if (handles[i] == 0) throw buildFailure(failure, work, line, true);
                if (i > 0 && !AnalyserNatives.shareLock(handles[i], handles[0])) throw noMemory(work);
            }
            byte[] bytes = line == null ? null : systemBytes(line, "the command line");
            for (int i = 0; words == null && i < handles.length; i++) {
                int[] failure = new int[3];
                byte[][] taken = new byte[1][];
                handles[i] = AnalyserNatives.open(name, folderBytes, bytes, i + 1, settings.timeLimit, failure, taken);
                if (handles[i] == 0) {
                    // The command line as the library took it (and, where the caller gave none, where from).
                    String shown = taken[0] != null ? new String(taken[0], AnalyserNatives.NAMES) : line;
                    String origin = null;
                    if (line == null && taken[0] != null) {
                        Path configuration = work.resolve("trelk.ini");
                        origin = Files.exists(configuration) ? "from " + configuration : "the default";
                    }
                    throw buildFailure(failure, work, shown, false, origin);
                }
                // Runs of one instance hold the folder's guard together.
                if (i > 0 && !AnalyserNatives.shareLock(handles[i], handles[0])) throw noMemory(work);
                // The first settles the command line (trelk.ini, or the default), which the others take.
                if (i == 0) {
                    bytes = AnalyserNatives.commandLine(handles[0]);
                    line = new String(bytes, AnalyserNatives.NAMES);
                }
            }
            setConsole(settings, handles, work);
            if (settings.outputLines || settings.errorLines) {
                for (long handle : handles) AnalyserNatives.consoleLines(handle, settings.outputLines, settings.errorLines);
            }
            made = true;
        } finally {
            if (!made) {
                for (long handle : handles) {
                    if (handle != 0) AnalyserNatives.free(handle);
                }
                // A library that did not load held nothing.
                if (held) {
                    PrivateFolder.remove(privateFolder);
                } else if (privateFolder != null) {
                    PrivateFolder.removeTree(privateFolder);
                }
            }
        }
        return new Opened(handles, line);
    }

    /**
     * The words of a command line given as one string, by the library's word
     * rule: separated by runs of blanks and tabs, which no word holds.
     */
    static List<String> wordsOf(String commandLine) {
        List<String> words = new ArrayList<>();
        int at = 0;
        int length = commandLine.length();
        while (at < length) {
            while (at < length && isBlank(commandLine.charAt(at))) at++;
            int start = at;
            while (at < length && !isBlank(commandLine.charAt(at))) at++;
            if (at > start) words.add(commandLine.substring(start, at));
        }
        return words;
    }

    private static boolean isBlank(char c) {
        return c == ' ' || c == '\t';
    }

    private static IOException noMemory(Path folder) {
        return new IOException("No memory for an analyser in " + folder);
    }

    /** Each word's bytes in the system's encoding, and a zero byte after each. */
    private static byte[] wordBytes(List<String> words) throws IOException {
        java.io.ByteArrayOutputStream block = new java.io.ByteArrayOutputStream();
        for (String word : words) {
            byte[] bytes = systemBytes(word, "the command line's word");
            block.write(bytes, 0, bytes.length);
            block.write(0);
        }
        return block.toByteArray();
    }

    /** Gives each native state the settings' console and environment, where they are not the JVM's. */
    private static void setConsole(Settings settings, long[] handles, Path work) throws IOException {
        boolean inherits = settings.standardOutput.type() == ProcessBuilder.Redirect.Type.INHERIT
                && settings.standardError.type() == ProcessBuilder.Redirect.Type.INHERIT;
        if (inherits && settings.environment.isEmpty()) return;
        byte[] outputTo = consoleFile(settings.standardOutput, "the standard output's file");
        byte[] errorTo = consoleFile(settings.standardError, "the standard error's file");
        byte[] variables = settings.environment.isEmpty() ? null : environmentOf(settings.environment);
        for (long handle : handles) {
            if (!AnalyserNatives.console(handle, outputTo,
                    settings.standardOutput.type() == ProcessBuilder.Redirect.Type.APPEND, errorTo,
                    settings.standardError.type() == ProcessBuilder.Redirect.Type.APPEND, variables)) {
                throw new IOException("No memory for the analyser's console and environment in " + work);
            }
        }
    }

    /** A redirect's file as the system names it, or null for INHERIT. */
    private static byte[] consoleFile(ProcessBuilder.Redirect redirect, String what) throws IOException {
        if (redirect.type() == ProcessBuilder.Redirect.Type.INHERIT) return null;
        String name = redirect.equals(ProcessBuilder.Redirect.DISCARD)
                ? (AnalyserNatives.WINDOWS ? "\\\\.\\NUL" : "/dev/null")
                : redirect.file().getAbsolutePath();
        return systemBytes(name, what);
    }

    /**
     * The JVM's environment with the builder's changes, as NAME=VALUE
     * strings that each end in a zero byte, sorted by name (Windows wants
     * its block so, without regard to case).
     */
    private static byte[] environmentOf(Map<String, String> changes) throws IOException {
        Map<String, String> all = new TreeMap<>(AnalyserNatives.WINDOWS ? String.CASE_INSENSITIVE_ORDER : null);
        all.putAll(System.getenv());
        for (Map.Entry<String, String> change : changes.entrySet()) {
            if (change.getValue() == null) {
                all.remove(change.getKey());
            } else {
                all.put(change.getKey(), change.getValue());
            }
        }
        java.io.ByteArrayOutputStream block = new java.io.ByteArrayOutputStream();
        for (Map.Entry<String, String> variable : all.entrySet()) {
            byte[] bytes = systemBytes(variable.getKey() + "=" + variable.getValue(), "the environment variable "
                    + variable.getKey());
            block.write(bytes, 0, bytes.length);
            block.write(0);
        }
        return block.toByteArray();
    }

    private static IOException buildFailure(int[] failure, Path folder, String commandLine, boolean words) {
        return buildFailure(failure, folder, commandLine, words, null);
    }

    /** The same, with where a command line that the caller did not give came from (origin), or null. */
    private static IOException buildFailure(int[] failure, Path folder, String commandLine, boolean words,
            String origin) {
        String line = commandLine != null ? commandLine : "from " + folder.resolve("trelk.ini") + " or the default";
        String quoted = "\"" + line + "\"" + (origin == null ? "" : " (" + origin + ")");
        AnalyserNatives.OpenFailure cause = AnalyserNatives.openFailure(failure[0]);
        // Every failure has its case.
        switch (cause) {
            case NO_MEMORY:
                return noMemory(folder);
            case BAD_FOLDER:
                return new FileSystemException(folder.toString(), null,
                        failure[2] != 0 ? systemMessage(failure) : "not a folder that may be written");
            case NO_INPUT_FILE:
                return new IOException("The command line names no input file (-i): " + quoted);
            case LONG_COMMAND_LINE:
                if (words) {
                    return new IOException("A work file's name is longer than " + AnalyserNatives.WORK_FILE_BYTES
                            + " bytes: " + quoted);
                }
                return new IOException("The command line is longer than " + AnalyserNatives.COMMAND_LINE_BYTES
                        + " bytes: " + quoted);
            case BAD_COMMAND_LINE:
                return new IOException("The command line cannot be written in the system's encoding: " + quoted);
            case NO_INPUT_PLACEHOLDER:
                return new IOException("The command line has placeholders but no {input} for the input file: " + quoted);
            case NO_OUTPUT_PLACEHOLDER:
                return new IOException("The command line has placeholders but no {output} for the output file, which"
                        + " holds the result: " + quoted);
            case UNRENAMABLE_FILES:
                return new IOException("The work files of the command line cannot be renamed for runs at once"
                        + " (the words after -i, -o and -e): " + quoted);
            case NO_PROGRAM:
                return new IOException("Cannot find the program of the command line " + quoted + ": "
                        + systemMessage(failure));
        }
        throw new AssertionError(cause);
    }

    /** The words that the system has for the error of open's failure: its domain and code. */
    private static String systemMessage(int[] failure) {
        byte[] words = AnalyserNatives.systemMessage(failure[1], failure[2]);
        return words == null ? "error " + failure[2] : new String(words, AnalyserNatives.NAMES);
    }
}
