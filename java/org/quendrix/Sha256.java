package org.quendrix;

import java.io.IOException;
import java.io.InputStream;

/**
 * SHA-256 (FIPS 180-4), for checking the cached library against the jar's
 * index. The JDK's MessageDigest would do, but its first use in a JVM loads
 * the security providers, which costs more than the rest of the load.
 */
final class Sha256 {
    private Sha256() {}

    private static final int[] K = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
    };

    /** The hash of everything in, as 64 lowercase hexadecimal digits. */
    static String of(InputStream in) throws IOException {
        int[] h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
        int[] v = new int[8];
        int[] w = new int[64];
        byte[] buffer = new byte[65536];
        long length = 0;
        int held = 0;  // bytes in buffer not hashed yet
        for (int n; (n = in.read(buffer, held, buffer.length - held)) > 0; ) {
            length += n;
            held += n;
            int whole = held - held % 64;
            for (int at = 0; at < whole; at += 64) compress(h, v, w, buffer, at);
            System.arraycopy(buffer, whole, buffer, 0, held - whole);
            held -= whole;
        }
        byte[] last = new byte[128];
        System.arraycopy(buffer, 0, last, 0, held);
        last[held] = (byte) 0x80;
        int end = held + 1 + 8 <= 64 ? 64 : 128;
        long bits = length * 8;
        for (int i = 0; i < 8; i++) last[end - 1 - i] = (byte) (bits >>> (8 * i));
        for (int at = 0; at < end; at += 64) compress(h, v, w, last, at);
        StringBuilder hex = new StringBuilder(64);
        for (int word : h) {
            for (int shift = 28; shift >= 0; shift -= 4) hex.append(Character.forDigit((word >>> shift) & 0xF, 16));
        }
        return hex.toString();
    }

    /** One 64-byte block of bytes, from at, into the state h; v is room for the working state. */
    private static void compress(int[] h, int[] v, int[] w, byte[] bytes, int at) {
        System.arraycopy(h, 0, v, 0, 8);
        for (int i = 0; i < 64; i++) round(v, w, bytes, at, i);
        for (int j = 0; j < 8; j++) h[j] += v[j];
    }

    /**
     * Round i of the block at at, on the working state v, with the message
     * word it uses. The loader hashes before the JIT has compiled anything
     * of ours, so this is a small method, which the JVM compiles within the
     * first blocks, and written for the interpreter until then: the
     * rotations written out (every call of Integer.rotateRight is a call
     * there) and the words moved along by System.arraycopy.
     */
    private static void round(int[] v, int[] w, byte[] bytes, int at, int i) {
        int word;
        if (i < 16) {
            int b = at + 4 * i;
            word = (bytes[b] & 0xFF) << 24 | (bytes[b + 1] & 0xFF) << 16 | (bytes[b + 2] & 0xFF) << 8
                    | (bytes[b + 3] & 0xFF);
        } else {
            int x = w[i - 15];
            int y = w[i - 2];
            word = w[i - 16] + ((x >>> 7 | x << 25) ^ (x >>> 18 | x << 14) ^ (x >>> 3)) + w[i - 7]
                    + ((y >>> 17 | y << 15) ^ (y >>> 19 | y << 13) ^ (y >>> 10));
        }
        w[i] = word;
        int a = v[0], b = v[1], c = v[2], d = v[3], e = v[4], f = v[5], g = v[6], k = v[7];
        int t1 = k + ((e >>> 6 | e << 26) ^ (e >>> 11 | e << 21) ^ (e >>> 25 | e << 7)) + (g ^ (e & (f ^ g)))
                + K[i] + word;
        int t2 = ((a >>> 2 | a << 30) ^ (a >>> 13 | a << 19) ^ (a >>> 22 | a << 10)) + ((a & b) | (c & (a | b)));
        System.arraycopy(v, 0, v, 1, 7);  // each word takes the next role
        v[0] = t1 + t2;
        v[4] = d + t1;
    }
}
