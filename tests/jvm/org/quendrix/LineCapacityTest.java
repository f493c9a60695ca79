package org.quendrix;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * How a line's buffer grows as its bytes come: doubling, never past what an
 * array can hold, and a line longer than that refused at once rather than
 * grown a chunk at a time.
 */
class LineCapacityTest {
    @ParameterizedTest(name = "{0} for {1}")
    @CsvSource({
        "256, 300, 512",
        "256, 70000, 70000",
        // Past 1 GiB, twice the capacity no longer fits an int.
        "1200000000, 1200065536, 2147483639",
        "2147483000, 2147483639, 2147483639",
    })
    void aLinesBufferDoublesUpToTheMostAnArrayHolds(int current, long needed, int grown) {
        assertEquals(grown, OutputLines.grownCapacity(current, needed));
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource({"2147483640", "3221225472"})
    void aLineLongerThanAStringCanBeIsRefused(long needed) {
        assertThrows(OutputLines.LineTooLong.class, () -> OutputLines.grownCapacity(Integer.MAX_VALUE - 8, needed));
    }
}
