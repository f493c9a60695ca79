import java.io.IOException;
import java.util.ArrayList;
import java.util.List;

/**
 * A second JVM in a shared work folder, for WorkFolderTest. Its trelk.ini is
 * the folder's own. What it does is chosen by its first argument:
 *   runs WORDS N MET  makes N runs of texts of its own words, each tried
 *                 again while the folder is busy, and reads each whole; once
 *                 it finds the folder busy it makes the file MET, and it
 *                 goes on with more texts until MET is there (the two peers
 *                 have met), a minute at most; prints "texts=T ok=A busy=B
 *                 foreign=C" (B: runs that gave 0) on stderr
 *   hold          makes one run, reads one line of it, prints "held" on
 *                 stderr and waits for its standard input to close
 *   try           makes one run and prints "result=R lines=L" on stderr,
 *                 L its lines joined by "|", line ends written as \n
 *   run [LIMIT]   prints "running" on stderr, then makes one run, with a
 *                 time limit of LIMIT ms when given, and reads it whole
 * The library's own messages go to standard output.
 */
final class WorkFolderPeer {
    private WorkFolderPeer() {}

    public static void main(String[] args) throws IOException, InterruptedException {
        Quendrix.initAnalysis();
        switch (args[0]) {
            case "runs":
                runs(args[1], Integer.parseInt(args[2]), java.nio.file.Path.of(args[3]));
                break;
            case "hold":
                Quendrix.makeAnalysis("held line one\nheld line two\n");
                Quendrix.getAnalysisResult();
                System.err.println("held");
                System.in.read();
                break;
            case "try":
                int result = Quendrix.makeAnalysis("peer's line\n");
                System.err.println("result=" + result + " lines=" + String.join("|", Suite.drain()).replace("\n", "\\n"));
                break;
            case "run":
                if (args.length > 1) Quendrix.setAnalysisTimeLimit(Integer.parseInt(args[1]));
                System.err.println("running");
                Quendrix.makeAnalysis("run\n");
                Suite.drain();
                break;
            default:
                throw new IllegalArgumentException(args[0]);
        }
        System.out.flush();
    }

    /**
     * Each text is tried again, after a short pause, while the folder is
     * busy; past count, texts go on until the peers have met.
     */
    static void runs(String words, int count, java.nio.file.Path met) throws IOException, InterruptedException {
        int texts = 0;
        int ok = 0;
        int busy = 0;
        int foreign = 0;
        long until = System.nanoTime() + java.util.concurrent.TimeUnit.MINUTES.toNanos(1);
        for (int n = 0; n < count || (!java.nio.file.Files.exists(met) && System.nanoTime() < until); n++) {
            texts++;
            String text = words + " run " + n + " first\n" + words + " run " + n + " second\n";
            for (int attempt = 0; attempt < 2000; attempt++) {
                int result = Quendrix.makeAnalysis(text);
                List<String> lines = Suite.drain();
                if (result == 1 && String.join("", lines).equals(text)) {
                    ok++;
                    break;
                } else if (result == 0 && lines.isEmpty()) {
                    if (busy++ == 0) java.nio.file.Files.write(met, new byte[0]);
                    Thread.sleep(1);
                } else {
                    foreign++;
                    System.err.println("foreign: result " + result + ", " + lines);
                    break;
                }
            }
        }
        System.err.println("texts=" + texts + " ok=" + ok + " busy=" + busy + " foreign=" + foreign);
    }
}
