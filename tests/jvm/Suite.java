import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

/**
 * What the JVM suites share: the fresh current folder that each runs in, the
 * tests' analyser, and the static API's cycle as the suites drive it.
 */
final class Suite {
    private Suite() {}

    /** The suite's current folder, made afresh for it. */
    static final Path CWD = Path.of("").toAbsolutePath();
    /** The tests' stand-in analyser (-Dquendrix.fixture). */
    static final String FIXTURE = System.getProperty("quendrix.fixture");
    /** Set (-Dquendrix.emulated=true) when the JVM runs under qemu-user. */
    static final boolean EMULATED = Boolean.getBoolean("quendrix.emulated");
    /**
     * " away" (the fixture's family with a child that leaves its group and
     * session) where a subreaper can see it: qemu-user 7.2 passes no
     * PR_SET_CHILD_SUBREAPER on.
     */
    static final String AWAY = EMULATED ? "" : " away";

    /**
     * Sets SIGCHLD's handler through sun.misc.Signal (by reflection, as it is
     * no API of the platform): to SIG_IGN when handler is null. Returns the
     * handler it replaced.
     */
    static Object handleSigchld(Object handler) {
        try {
            Class<?> signal = Class.forName("sun.misc.Signal");
            Class<?> handlerType = Class.forName("sun.misc.SignalHandler");
            Object sigchld = signal.getConstructor(String.class).newInstance("CHLD");
            Object next = handler != null ? handler : handlerType.getField("SIG_IGN").get(null);
            return signal.getMethod("handle", signal, handlerType).invoke(null, sigchld, next);
        } catch (ReflectiveOperationException e) {
            throw new AssertionError("cannot set SIGCHLD's handler", e);
        }
    }

    /**
     * Whether a process is one of the library's keepers, by the name it
     * gives itself (its program is a memory file, or under qemu-user the
     * emulator).
     */
    static boolean isKeeper(ProcessHandle process) {
        try {
            return Files.readString(Path.of("/proc", String.valueOf(process.pid()), "comm")).trim()
                    .equals("quendrix-keeper");
        } catch (IOException gone) {
            return false;
        }
    }

    /** Writes trelk.ini's first line in the current folder and settles it. */
    static void configure(String firstLine) throws IOException {
        Files.write(CWD.resolve("trelk.ini"), (firstLine + "\n").getBytes(StandardCharsets.ISO_8859_1));
        if (Quendrix.initAnalysis() != 0) throw new AssertionError("initAnalysis gave other than 0");
    }

    /** Every result of the run, to the end of its output. */
    static List<String> drain() {
        List<String> lines = new ArrayList<>();
        for (String line; (line = Quendrix.getAnalysisResult()) != null; ) lines.add(line);
        return lines;
    }

    /** The work-file options of a command line whose files lie in work. */
    static String files(Path work) {
        return " -i " + work.resolve("in.txt") + " -o " + work.resolve("out.txt") + " -e " + work.resolve("err.txt");
    }
}
