import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.stream.Stream;

/** What this JVM process holds right now, read from /proc. */
final class ProcessProbe {
    private ProcessProbe() {}

    /**
     * Open descriptors on files below the given folders: the library's
     * work files and trelk.ini live there, and the JVM's own descriptors (jar
     * files, sockets of the attach mechanism) come and go elsewhere.
     */
    static long openDescriptorsUnder(Path... folders) throws IOException {
        try (Stream<Path> fds = Files.list(Path.of("/proc/self/fd"))) {
            return fds.map(ProcessProbe::target)
                    .filter(t -> Stream.of(folders).anyMatch(f -> t.startsWith(f.toString())))
                    .count();
        }
    }

    /** The flags (octal, as /proc/self/fdinfo gives them) of each descriptor open on file. */
    static List<String> flagsOfDescriptorsOn(Path file) throws IOException {
        List<String> flags = new ArrayList<>();
        try (Stream<Path> fds = Files.list(Path.of("/proc/self/fd"))) {
            for (Path fd : (Iterable<Path>) fds::iterator) {
                if (!target(fd).equals(file.toString())) continue;
                for (String line : Files.readAllLines(Path.of("/proc/self/fdinfo").resolve(fd.getFileName()))) {
                    if (line.startsWith("flags:")) flags.add(line.substring(6).trim());
                }
            }
        }
        return flags;
    }

    private static String target(Path fd) {
        try {
            return Files.readSymbolicLink(fd).toString();
        } catch (IOException gone) {
            return "(closed)";
        }
    }

    /** The open descriptors and what they name, for a failure message. */
    static String describeDescriptors() throws IOException {
        StringBuilder out = new StringBuilder();
        try (Stream<Path> fds = Files.list(Path.of("/proc/self/fd"))) {
            for (Path fd : (Iterable<Path>) fds.sorted()::iterator) {
                out.append(fd.getFileName()).append(" -> ").append(target(fd)).append('\n');
            }
        }
        return out.toString();
    }

    static long residentKilobytes() throws IOException {
        for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
            if (line.startsWith("VmRSS:")) {
                return Long.parseLong(line.replaceAll("[^0-9]", ""));
            }
        }
        throw new IOException("no VmRSS in /proc/self/status");
    }
}
