import java.nio.file.Files;
import java.nio.file.Path;
import org.quendrix.Analyser;

/**
 * A JVM for HostileFilesTest: "FOLDER PIDS COMMAND" runs a text through an
 * instance in FOLDER on COMMAND, the fixture's "family PIDS" with its work
 * files, prints "running" on stderr once the family has written PIDS, and
 * waits to be killed.
 */
final class FolderPeer {
    private FolderPeer() {}

    public static void main(String[] args) throws Exception {
        Path pids = Path.of(args[1]);
        Analyser analyser = Analyser.builder().folder(Path.of(args[0])).commandLine(args[2]).build();
        Thread run = new Thread(() -> {
            try {
                analyser.analyse("the text of a run that the JVM's death ends");
            } catch (java.io.IOException | RuntimeException ended) {
                System.err.println("ended: " + ended);
            }
        });
        run.setDaemon(true);
        run.start();
        while (!Files.exists(pids) || !Files.readString(pids).endsWith("\n")) Thread.sleep(5);
        System.err.println("running");
        Thread.sleep(Long.MAX_VALUE);
    }
}
