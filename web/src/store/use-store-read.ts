// What the store screens share: listening to their progress event while open, and one
// store read at a time whose progress and answer count only while the screen is open.
import { useEffect, useRef, useState } from 'react';
import { error_text, listen, type EventName } from '../bridge';
import type { Progress, ScanResult } from '../records';

export function useProgressEvent(event: Extract<EventName, 'shopify-progress' | 'etsy-progress'>) {
  const [progress, set_progress] = useState<Progress | null>(null);
  const reading = useRef(false);
  useEffect(() => {
    let stop: (() => void) | null = null;
    let closed = false;
    listen(event, (payload) => {
      if (!closed && reading.current) set_progress(payload);
    }).then(
      (unlisten) => {
        // The screen may close before listening starts; stop at once then.
        if (closed) unlisten();
        else stop = unlisten;
      },
      () => undefined,
    );
    return () => {
      closed = true;
      stop?.();
    };
  }, [event]);
  return { progress, set_progress, reading };
}

export function useOpen() {
  const open = useRef(true);
  useEffect(() => {
    open.current = true;
    return () => {
      open.current = false;
    };
  }, []);
  return open;
}

// Runs one read: progress from `first`, the answer to on_scan, a failure to on_alert.
export function useStoreRead(
  event: Extract<EventName, 'shopify-progress' | 'etsy-progress'>,
  on_scan: (scan: ScanResult) => void,
  on_alert: (text: string) => void,
) {
  const { progress, set_progress, reading } = useProgressEvent(event);
  const open = useOpen();
  async function read(first: Progress, work: () => Promise<ScanResult>) {
    on_alert('');
    reading.current = true;
    set_progress(first);
    try {
      const answer = await work();
      if (open.current) on_scan(answer);
    } catch (failure) {
      if (open.current) on_alert(error_text(failure));
    } finally {
      reading.current = false;
      if (open.current) set_progress(null);
    }
  }
  return { progress, read };
}
