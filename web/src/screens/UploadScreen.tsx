// Screen `upload`: starts, follows, pauses and resumes the upload, and shows how it ended.
// Answers and events are taken in the order they arrive: the program orders them, so an answer
// saying an upload runs after an end means a new run started. Only the last payload is kept.
import { useEffect, useState } from 'react';
import { error_text, invoke, listen, open_url } from '../bridge';
import { AlertLine, Heading } from '../lines';
import type { CheckTotals, UploadFinished, UploadOutcome, UploadProgress } from '../records';
import { SITE_URL } from '../site';
import { useOpen } from '../store/use-store-read';
import {
  COMMON,
  count_label,
  format_bytes,
  percent_of,
  sending_text,
  upload_counts_text,
  UPLOAD,
} from '../texts';

export interface UploadScreenProps {
  totals: CheckTotals | null;
  with_reviews: boolean;
  on_back: () => void;
}

// Items of one kind created over the outcome's parts.
export function created(outcome: UploadOutcome | null | undefined, kind: string): number {
  let sum = 0;
  for (const part of outcome?.parts ?? []) {
    if (Object.hasOwn(part.summary, kind)) sum += part.summary[kind]!.created;
  }
  return sum;
}

export function UploadScreen({ totals, with_reviews, on_back }: UploadScreenProps) {
  const [progress, set_progress] = useState<UploadProgress | null>(null);
  const [finished, set_finished] = useState<UploadFinished | null>(null);
  const [running, set_running] = useState(false);
  const [starting, set_starting] = useState(false);
  const [start_alert, set_start_alert] = useState('');
  const [failures_shown, set_failures_shown] = useState(false);
  const open = useOpen();

  useEffect(() => {
    let closed = false;
    const stops: (() => void)[] = [];
    // Both listens first, so no event of a run that is_uploading reports can be missed.
    void Promise.allSettled([
      listen('upload-progress', (payload) => {
        if (!closed) set_progress(payload);
      }),
      listen('upload-finished', (payload) => {
        if (closed) return;
        set_finished(payload);
        set_running(false);
      }),
    ]).then((results) => {
      for (const result of results) {
        if (result.status === 'fulfilled') stops.push(result.value);
      }
      // Closed before listening started (development mode mounts twice): stop at once.
      if (closed) {
        for (const stop of stops) stop();
        return;
      }
      invoke('is_uploading', {}).then(
        (answer) => {
          if (!closed) set_running(answer);
        },
        () => undefined,
      );
    });
    return () => {
      closed = true;
      for (const stop of stops) stop();
    };
  }, []);

  async function start() {
    set_start_alert('');
    set_finished(null);
    set_failures_shown(false);
    set_starting(true);
    try {
      await invoke('start_upload', {});
      if (open.current) set_running(true);
    } catch (failure) {
      if (open.current) set_start_alert(error_text(failure));
    } finally {
      if (open.current) set_starting(false);
    }
  }

  function pause() {
    invoke('pause_upload', {}).catch(() => undefined);
  }

  const phase = finished?.phase ?? progress?.phase ?? '';

  if (finished?.phase === 'done') {
    const notes = finished.outcome?.notes ?? [];
    return (
      <section className="screen">
        <Heading>{UPLOAD.done_heading}</Heading>
        <p className="lead">
          {count_label(created(finished.outcome, 'resources'), UPLOAD.product)}
          {', '}
          {count_label(created(finished.outcome, 'bundles'), UPLOAD.bundle)}
          {' and '}
          {count_label(created(finished.outcome, 'reviews'), UPLOAD.review)}
          {UPLOAD.done_rest}
        </p>
        {notes.length > 0 && (
          <details className="notes">
            <summary>
              {count_label(notes.length, UPLOAD.note)}
              {UPLOAD.notes_rest}
            </summary>
            <ul>
              {notes.map((note, i) => (
                <li key={i}>{note}</li>
              ))}
            </ul>
          </details>
        )}
        <div className="actions">
          <button type="button" className="primary" onClick={() => void open_url(SITE_URL).catch(() => undefined)}>
            {UPLOAD.open_site}
          </button>
        </div>
      </section>
    );
  }

  const heading = running ? UPLOAD.running_heading : phase === 'paused' ? UPLOAD.paused_heading : UPLOAD.start_heading;
  const percent = percent_of(progress);
  const failures = finished?.outcome?.failures ?? [];

  return (
    <section className="screen">
      <Heading>{heading}</Heading>
      {running ? (
        <p className="lead">{UPLOAD.running_lead}</p>
      ) : (
        totals && (
          <p className="lead">
            {count_label(totals.products, UPLOAD.product)}
            {', '}
            {count_label(totals.files, UPLOAD.file)}
            {', '}
            {format_bytes(totals.bytes)}
            {UPLOAD.in_all}
            {with_reviews && UPLOAD.with_reviews}
          </p>
        )
      )}
      {(running || progress) && (
        <div className="upload-progress" aria-live="polite">
          <div className="bar" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}>
            <div className="fill" style={{ width: `${percent}%` }} />
          </div>
          <div className="upload-line">
            <span className="percent">{percent}%</span>
            {progress && <span className="upload-counts">{upload_counts_text(progress)}</span>}
          </div>
          {phase === 'waiting' && <p className="waiting">{progress?.message}</p>}
          {phase === 'checking' && <p className="quiet">{progress?.message}</p>}
          {running && progress?.file && <p className="quiet one-line">{sending_text(progress.file)}</p>}
        </div>
      )}
      {finished && finished.phase !== 'paused' && (
        <div className="error" role="alert">
          <p className="pre">{finished.message}</p>
          {failures.length > 0 && (
            <>
              <button
                type="button"
                className="link"
                aria-expanded={failures_shown}
                onClick={() => set_failures_shown(!failures_shown)}
              >
                {failures_shown ? COMMON.hide_details : COMMON.show_details}
              </button>
              {failures_shown && (
                <pre className="detail">
                  <code>{failures.join('\n')}</code>
                </pre>
              )}
            </>
          )}
        </div>
      )}
      <AlertLine text={start_alert} />
      <div className="actions">
        {!running && (
          <button type="button" className="ghost" onClick={on_back}>
            {COMMON.back}
          </button>
        )}
        {running ? (
          <button type="button" className="ghost" onClick={pause}>
            {UPLOAD.pause}
          </button>
        ) : (
          <button type="button" className="primary" disabled={starting} onClick={() => void start()}>
            {progress || finished ? UPLOAD.resume : UPLOAD.start}
          </button>
        )}
      </div>
    </section>
  );
}
