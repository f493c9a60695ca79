import java.util.List;
import org.quendrix.Analyser;
import org.quendrix.Kept;

/**
 * A JVM of kept analysers for KeptTest: builds an instance (in a private
 * folder under its java.io.tmpdir) of the shell analyser that its first
 * argument names, kept two at once, has both processes answer a text that
 * has each start a child of its own, prints "running" on stderr, and waits
 * to be killed.
 */
final class KeptPeer {
    private KeptPeer() {}

    public static void main(String[] args) throws Exception {
        Analyser analyser = Analyser.builder().commandLine(List.of("/bin/sh", args[0]))
                .kept(Kept.lineEnd("END")).concurrency(2).build();
        var first = analyser.analyseAsync("child");
        var second = analyser.analyseAsync("child");
        if (!first.get().lines().equals(List.of("child", "END")) || !second.get().lines().equals(List.of("child", "END"))) {
            System.err.println("wrong answers");
        }
        System.err.println("running");
        Thread.sleep(Long.MAX_VALUE);
    }
}
