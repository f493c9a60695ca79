package org.quendrix;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.nio.charset.StandardCharsets;
import java.util.EnumSet;
import java.util.Map;
import java.util.Set;
import java.util.TreeSet;
import org.junit.jupiter.api.Test;

/**
 * The codes that cross from the library to Java: each is known by its name,
 * and the names on both sides are the same, whatever order either side
 * declares them in.
 */
class CodesTest {
    @Test
    void everyReasonHasACodeAndEveryCodeAReason() {
        Map<Integer, String> names = AnalyserNatives.namesByCode(AnalyserNatives.reasonCodes());
        EnumSet<AnalysisException.Reason> found = EnumSet.noneOf(AnalysisException.Reason.class);
        for (int code : names.keySet()) found.add(AnalyserNatives.reason(code));
        assertEquals(EnumSet.allOf(AnalysisException.Reason.class), found);
        assertEquals(names.size(), found.size(), "one code per reason");
        for (Map.Entry<Integer, String> name : names.entrySet()) {
            assertEquals(name.getValue(), AnalyserNatives.reason(name.getKey()).name());
        }
        assertThrows(IllegalStateException.class, () -> AnalyserNatives.reason(0));
        assertThrows(IllegalStateException.class, () -> AnalyserNatives.reason(1000));
    }

    @Test
    void openFailuresAreTheOnesTheJavaSideTellsApart() {
        Set<String> names = new TreeSet<>(AnalyserNatives.namesByCode(AnalyserNatives.openFailureCodes()).values());
        assertEquals(new TreeSet<>(Set.of("NO_MEMORY", "BAD_FOLDER", "NO_INPUT_FILE", "LONG_COMMAND_LINE",
                "BAD_COMMAND_LINE", "NO_PROGRAM", "NO_INPUT_PLACEHOLDER", "NO_OUTPUT_PLACEHOLDER",
                "UNRENAMABLE_FILES")), names);
    }

    @Test
    void namesAreReadAsTheLibraryWritesThem() {
        byte[] lines = "B=2\nA=10\n".getBytes(StandardCharsets.US_ASCII);
        assertEquals(Map.of(2, "B", 10, "A"), AnalyserNatives.namesByCode(lines));
    }
}
