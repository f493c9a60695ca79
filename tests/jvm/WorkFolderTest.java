import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;

/**
 * Processes that share one work folder: the work files are guarded across
 * processes, so that a run either gives 1 with its own lines or 0 with a
 * message, and never hands back another process's lines. The other
 * processes are JVMs of their own (WorkFolderPeer), started in this JVM's
 * current folder with its command line and library path.
 */
@Timeout(300) // a guard against a hang, not a speed goal
class WorkFolderTest {
    static final Path CWD = Path.of("").toAbsolutePath();
    static final String FIXTURE = System.getProperty("quendrix.fixture");
    static final String BUSY = "Input file in use by another process: \"in.txt\"";

    @BeforeEach
    void configure() throws IOException {
        Files.writeString(CWD.resolve("trelk.ini"), FIXTURE + " echo -i in.txt -o out.txt -e err.txt\n");
        Quendrix.initAnalysis();
    }

    @AfterEach
    void leaveNothingBehind() throws IOException {
        while (Quendrix.getAnalysisResult() != null) {
            // drains an output left half read, which releases the work files
        }
        Files.deleteIfExists(CWD.resolve("trelk.ini"));
    }

    /** A peer JVM in this folder; its standard output and error are collected apart. */
    static final class Peer {
        final Process process;
        final StringBuilder out = new StringBuilder();
        final List<String> err = new ArrayList<>();
        final Thread outReader;
        final Thread errReader;

        Peer(String... args) throws IOException {
            List<String> command = new ArrayList<>();
            command.add(Path.of(System.getProperty("java.home"), "bin", "java").toString());
            command.add("-Xcheck:jni");
            command.add("-Djava.library.path=" + System.getProperty("java.library.path"));
            command.add("-cp");
            command.add(codeSource());
            command.add("WorkFolderPeer");
            command.addAll(List.of(args));
            process = new ProcessBuilder(command).directory(CWD.toFile()).start();
            outReader = collect(new BufferedReader(new InputStreamReader(process.getInputStream(),
                    StandardCharsets.ISO_8859_1)), line -> out.append(line).append('\n'));
            errReader = collect(new BufferedReader(new InputStreamReader(process.getErrorStream(),
                    StandardCharsets.ISO_8859_1)), err::add);
        }

        static String codeSource() {
            try {
                return Path.of(WorkFolderPeer.class.getProtectionDomain().getCodeSource().getLocation().toURI())
                        .toString();
            } catch (java.net.URISyntaxException e) {
                throw new AssertionError(e);
            }
        }

        interface LineSink {
            void take(String line);
        }

        static Thread collect(BufferedReader reader, LineSink sink) {
            Thread thread = new Thread(() -> {
                try {
                    for (String line; (line = reader.readLine()) != null; ) {
                        synchronized (sink) {
                            sink.take(line);
                        }
                    }
                } catch (IOException ended) {
                    // the peer is gone
                }
            });
            thread.setDaemon(true);
            thread.start();
            return thread;
        }

        /** Waits until the peer's standard error holds line. */
        void awaitLine(String line) throws InterruptedException {
            while (!errLines().contains(line)) {
                assertTrue(process.isAlive(), "the peer ended before it said " + line + ": " + errLines());
                Thread.sleep(10);
            }
        }

        List<String> errLines() {
            synchronized (err) {
                return new ArrayList<>(err);
            }
        }

        /** Waits for the peer's end and for all it printed; its exit code. */
        int finish() throws InterruptedException {
            assertTrue(process.waitFor(240, TimeUnit.SECONDS), "the peer ended");
            outReader.join();
            errReader.join();
            return process.exitValue();
        }

        /** The last line of its standard error, which holds its summary. */
        String summary() {
            List<String> lines = errLines();
            return lines.isEmpty() ? "" : lines.get(lines.size() - 1);
        }

        long busyMessages() {
            return out.toString().lines().filter(BUSY::equals).count();
        }
    }

    static int field(String summary, String name) {
        Matcher m = Pattern.compile(name + "=(\\d+)").matcher(summary);
        assertTrue(m.find(), summary);
        return Integer.parseInt(m.group(1));
    }

    @Test
    void twoProcessesInOneFolderNeverReadEachOthersTexts() throws Exception {
        int runs = 200;
        Peer first = new Peer("runs", "alpha", String.valueOf(runs));
        Peer second = new Peer("runs", "beta", String.valueOf(runs));
        for (Peer peer : List.of(first, second)) {
            assertEquals(0, peer.finish(), peer.errLines().toString());
            String summary = peer.summary();
            System.out.println("peer: " + summary);
            assertEquals(0, field(summary, "foreign"), peer.errLines().toString());
            // every text got through in the end, and the two did meet
            assertEquals(runs, field(summary, "ok"), summary);
            // every run that gave 0 said why, naming the input file
            assertEquals(field(summary, "busy"), peer.busyMessages(), peer.out.toString());
        }
        assertTrue(first.busyMessages() + second.busyMessages() > 0, "the two processes met");
        for (String name : List.of("in.txt", "out.txt", "err.txt")) {
            assertTrue(!Files.exists(CWD.resolve(name)), name + " left behind");
        }
    }

    @Test
    void aHolderKilledWithSigkillFreesTheFolderAtOnce() throws Exception {
        Peer holder = new Peer("hold");
        holder.awaitLine("held");
        assertEquals(0, Quendrix.makeAnalysis("mine\n"));
        assertEquals(null, Quendrix.getAnalysisResult());
        holder.process.destroyForcibly();
        holder.finish();
        assertEquals(1, Quendrix.makeAnalysis("mine\n"));
        assertEquals(List.of("mine\n"), WorkFolderPeer.drain());
    }

    @Test
    void anOutputNotReadToItsEndKeepsTheFolderUntilItIsRead() throws Exception {
        assertEquals(1, Quendrix.makeAnalysis("mine\nmine too\n"));
        assertEquals("mine\n", Quendrix.getAnalysisResult());
        Peer refused = new Peer("try");
        assertEquals(0, refused.finish());
        assertEquals("result=0 lines=", refused.summary());
        assertEquals(1, refused.busyMessages(), refused.out.toString());
        // This process's next run keeps the folder too, until its output is read.
        assertEquals(1, Quendrix.makeAnalysis("mine again\nmine again too\n"));
        assertEquals("mine again\n", Quendrix.getAnalysisResult());
        Peer stillRefused = new Peer("try");
        assertEquals(0, stillRefused.finish());
        assertEquals("result=0 lines=", stillRefused.summary());
        assertEquals(List.of("mine again too\n"), WorkFolderPeer.drain());
        Peer served = new Peer("try");
        assertEquals(0, served.finish());
        assertEquals("result=1 lines=peer's line\\n", served.summary());
    }
}
