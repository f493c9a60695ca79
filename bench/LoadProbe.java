import java.util.Locale;

/**
 * The first use of the library in a fresh JVM, in ms, printed as a RESULT
 * line: "jar", the one jar's loader (org.quendrix.Quendrix found, checked,
 * extracted if need be, and loaded), or "system FILE", System.load of that
 * file. A class of its own, so that nothing else is loaded first.
 */
final class LoadProbe {
    private LoadProbe() {}

    public static void main(String[] args) throws Exception {
        long start = System.nanoTime();
        if (args[0].equals("jar")) {
            Class.forName("org.quendrix.Quendrix");
        } else {
            System.load(args[1]);
        }
        System.out.printf(Locale.ROOT, "RESULT load how=%s ms=%.3f%n", args[0], (System.nanoTime() - start) / 1e6);
    }
}
