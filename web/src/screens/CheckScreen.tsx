// Screen `check`: the check report, the things to fix and the subjects still to choose.
import { useEffect, useId, useRef, useState } from 'react';
import { error_text, invoke } from '../bridge';
import { AlertLine, Heading } from '../lines';
import { useOpen } from '../store/use-store-read';
import type { CheckReport, SourceId } from '../records';
import { CHECK, COMMON, count_label, format_bytes, subjects_many_text } from '../texts';

export interface CheckScreenProps {
  source: SourceId | null;
  report: CheckReport;
  folder: string;
  busy: boolean;
  alert: string;
  on_back: () => void;
  on_check_again: () => void;
  on_next: () => void;
  on_report: (report: CheckReport) => void;
}

type Chosen = Record<string, string>;

// Each subject's suggestion, where it has one. Keys are the report's own, so they are read and
// written only as own members (a key like "constructor" must not find the object's prototype).
function suggested(report: CheckReport): Chosen {
  return Object.fromEntries(
    report.subjects.flatMap((subject) => (subject.suggestion ? [[subject.key, subject.suggestion]] : [])),
  );
}

function chosen_of(chosen: Chosen, key: string): string {
  return Object.hasOwn(chosen, key) ? chosen[key]! : '';
}

function heading_of(report: CheckReport): string {
  if (report.issues.length > 0) return CHECK.fix + count_label(report.issues.length, CHECK.thing);
  if (report.subjects.length > 0) return CHECK.subjects_heading;
  return CHECK.clean_heading;
}

export function CheckScreen(props: CheckScreenProps) {
  const { source, report, folder, busy, alert, on_back, on_check_again, on_next, on_report } = props;
  const [open_issue, set_open_issue] = useState<number | null>(null);
  // The choices belong to one report: a new report sets them afresh from its suggestions.
  const [choices, set_choices] = useState(() => ({ report, chosen: suggested(report) }));
  let chosen = choices.chosen;
  if (choices.report !== report) {
    chosen = suggested(report);
    set_choices({ report, chosen });
  }
  const [subject_list, set_subject_list] = useState<string[]>([]);
  const [saving, set_saving] = useState(false);
  const [subjects_alert, set_subjects_alert] = useState('');
  const open = useOpen();
  const ids = useId();

  // Once per opening, also when development mode runs the effect twice.
  const asked = useRef(false);
  useEffect(() => {
    if (asked.current) return;
    asked.current = true;
    invoke('subject_list', {}).then(
      (answer) => {
        if (open.current) set_subject_list(answer);
      },
      () => undefined,
    );
  }, []);

  const back_text = source === 'tpt' ? COMMON.choose_different_folder : COMMON.back_to_products;

  if (report.kind === 'plain') {
    return (
      <section className="screen">
        <Heading>{CHECK.plain_heading}</Heading>
        <p className="lead">
          {CHECK.plain_lead_1}
          <code>{CHECK.plain_lead_code}</code>
          {CHECK.plain_lead_2}
        </p>
        <div className="actions">
          <button type="button" className="primary" onClick={on_back}>
            {COMMON.choose_different_folder}
          </button>
        </div>
      </section>
    );
  }

  const issue_count = report.issues.length;
  const subject_count = report.subjects.length;
  const asking_subjects = issue_count === 0 && subject_count > 0;
  const clean = issue_count === 0 && subject_count === 0;
  const all_chosen = report.subjects.every((subject) => chosen_of(chosen, subject.key) !== '');
  const totals = report.totals;

  function choose(key: string, subject: string) {
    set_choices({ report, chosen: { ...chosen, [key]: subject } });
  }

  async function save_subjects() {
    set_saving(true);
    set_subjects_alert('');
    try {
      const answer = await invoke('choose_subjects', { chosen });
      if (open.current) on_report(answer);
    } catch (failure) {
      if (open.current) set_subjects_alert(error_text(failure));
    } finally {
      if (open.current) set_saving(false);
    }
  }

  const counts: [string, string][] = [
    [totals.products.toLocaleString(), CHECK.products],
    [totals.bundles.toLocaleString(), CHECK.bundles],
    [totals.reviews.toLocaleString(), CHECK.reviews],
    [format_bytes(totals.bytes), count_label(totals.files, CHECK.file)],
  ];

  return (
    <section className="screen">
      <Heading>{heading_of(report)}</Heading>
      <p className="quiet">
        {report.kind === 'parts' && count_label(report.parts, CHECK.part) + CHECK.in}
        <code>{folder}</code>
      </p>
      <div className="counts">
        {counts.map(([value, label], i) => (
          <div key={i}>
            <div className="count">{value}</div>
            <div className="count-label">{label}</div>
          </div>
        ))}
      </div>
      {issue_count > 0 && (
        <>
          <p>{source === 'tpt' ? CHECK.fix_tpt : CHECK.fix_other}</p>
          <ul className="issues plain-list">
            {report.issues.map((issue, i) => (
              <li key={i} className="issue">
                <span className="place">{issue.place}</span> {issue.message}{' '}
                <button
                  type="button"
                  className="link"
                  aria-expanded={open_issue === i}
                  onClick={() => set_open_issue(open_issue === i ? null : i)}
                >
                  {open_issue === i ? COMMON.hide_details : COMMON.show_details}
                </button>
                {open_issue === i && (
                  <pre className="detail">
                    <code>{issue.detail}</code>
                  </pre>
                )}
              </li>
            ))}
          </ul>
        </>
      )}
      {asking_subjects && (
        <>
          <p>
            {CHECK.subjects_1}
            {subject_count === 1 ? CHECK.subjects_one : subjects_many_text(subject_count)}
            {CHECK.subjects_3}
          </p>
          <ul className="subjects plain-list">
            {report.subjects.map((subject, i) => (
              <li key={i} className="subject-row">
                <label htmlFor={`${ids}-${i}`}>{subject.title}</label>
                <select
                  id={`${ids}-${i}`}
                  className="field"
                  value={chosen_of(chosen, subject.key)}
                  onChange={(event) => choose(subject.key, event.target.value)}
                >
                  <option value="">{CHECK.choose_subject}</option>
                  {subject_list.map((name, k) => (
                    <option key={k} value={name}>
                      {name}
                    </option>
                  ))}
                </select>
              </li>
            ))}
          </ul>
          <AlertLine text={subjects_alert} />
        </>
      )}
      {clean && report.notes.length > 0 && (
        <details className="notes">
          <summary>
            {count_label(report.notes.length, CHECK.note)}
            {CHECK.notes_rest}
          </summary>
          <ul>
            {report.notes.map((note, i) => (
              <li key={i}>{note}</li>
            ))}
          </ul>
        </details>
      )}
      <AlertLine text={alert} />
      <div className="actions">
        <button type="button" className="ghost" onClick={on_back}>
          {back_text}
        </button>
        {issue_count > 0 && source === 'tpt' && (
          <button type="button" className="ghost" disabled={busy} onClick={on_check_again}>
            {CHECK.check_again}
          </button>
        )}
        {asking_subjects && (
          <button
            type="button"
            className="primary"
            disabled={saving || !all_chosen}
            onClick={() => void save_subjects()}
          >
            {saving ? COMMON.saving : CHECK.save_subjects}
          </button>
        )}
        {clean && (
          <button type="button" className="primary" disabled={busy} onClick={on_next}>
            {busy ? CHECK.next_busy : COMMON.next}
          </button>
        )}
      </div>
    </section>
  );
}
