// The CPU the page's renderer processes have used, for the page benchmarks.
import {readdirSync, readFileSync} from 'node:fs';

// CPU time (ms) used so far by the renderer processes of this benchmark's browser. A shared
// machine stretches wall-clock times; the CPU a draw costs stays close to what it is alone.
export function rendererCpuMs() {
    const parent = new Map();
    const renderers = [];
    for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
        try {
            const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
            const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
            parent.set(pid, fields[1]);
            if (readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('--type=renderer')) {
                renderers.push([pid, Number(fields[11]) + Number(fields[12])]);
            }
        } catch {
            // The process ended while being read.
        }
    }
    const ours = (pid) => {
        for (let p = pid; p && p !== '0'; p = parent.get(p)) {
            if (p === String(process.pid)) {
                return true;
            }
        }
        return false;
    };
    const ticks = renderers.filter(([pid]) => ours(pid)).reduce((a, [, t]) => a + t, 0);
    return ticks * 10;  // USER_HZ is 100 on Linux
}
