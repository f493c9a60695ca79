import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Path;
import org.junit.jupiter.api.Test;

/**
 * A few thousand whole cycles in one JVM with the stand-in analyser: open
 * descriptors must not grow at all, resident memory only by noise.
 */
class SoakTest {
    static final int WARM_UP = 500;
    static final int CYCLES = 3000;
    static final long RESIDENT_GROWTH_LIMIT_KB = 4 * 1024;

    static void cycle(int i) throws IOException {
        assertEquals(0, ProcessProbe.openDescriptorsUnder(Suite.CWD));
        assertEquals(1, Quendrix.makeAnalysis("cycle " + i + " of the soak"));
        int lines = 0;
        while (Quendrix.getAnalysisResult() != null) lines++;
        assertEquals(5, lines);
    }

    static String describe() {
        try {
            return ProcessProbe.describeDescriptors();
        } catch (IOException e) {
            return e.toString();
        }
    }

    @Test
    void descriptorsAndMemoryStayFlat() throws IOException {
        assertEquals(0, Quendrix.initAnalysis());
        for (int i = 0; i < WARM_UP; i++) cycle(i);
        System.gc();
        long descriptors = ProcessProbe.openDescriptorsUnder(Suite.CWD);
        String before = ProcessProbe.describeDescriptors();
        long resident = ProcessProbe.residentKilobytes();
        for (int i = WARM_UP; i < CYCLES; i++) cycle(i);
        System.gc();
        long grown = ProcessProbe.residentKilobytes() - resident;
        System.out.printf("soak: %d cycles, descriptors %d -> %d, resident %+d kB%n",
                CYCLES - WARM_UP, descriptors, ProcessProbe.openDescriptorsUnder(Suite.CWD), grown);
        assertEquals(descriptors, ProcessProbe.openDescriptorsUnder(Suite.CWD),
                () -> "before:\n" + before + "after:\n" + describe());
        // Under qemu-user the emulator's own memory (its translated code)
        // counts as the process's, so the figure says nothing of the library.
        if (!Boolean.getBoolean("quendrix.emulated")) {
            assertTrue(grown < RESIDENT_GROWTH_LIMIT_KB, "resident memory grew by " + grown + " kB");
        }
        assertEquals(0, Quendrix.finalAnalysis());
    }
}
