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
        Map<Integer, String> names = AnalyserNatives.namesByCode(AnalyserNatives.openFailureCodes());
        Set<String> java = new TreeSet<>();
        for (AnalyserNatives.OpenFailure failure : AnalyserNatives.OpenFailure.values()) java.add(failure.name());
        assertEquals(java, new TreeSet<>(names.values()));
        for (Map.Entry<Integer, String> name : names.entrySet()) {
            assertEquals(name.getValue(), AnalyserNatives.openFailure(name.getKey()).name());
        }
        assertThrows(IllegalStateException.class, () -> AnalyserNatives.openFailure(1000));
    }

    @Test
    void theDocumentedCommandLineLimitIsTheLibrarys() {
        assertEquals(Analyser.MAX_COMMAND_LINE_BYTES, AnalyserNatives.COMMAND_LINE_BYTES);
    }

    @Test
    void namesAreReadAsTheLibraryWritesThem() {
        byte[] lines = "B=2\nA=10\n".getBytes(StandardCharsets.US_ASCII);
        assertEquals(Map.of(2, "B", 10, "A"), AnalyserNatives.namesByCode(lines));
    }
}
