// Screen `agree`: the reviews agreement, or why the reviews can't come this time.
import { useId, useState } from 'react';
import { error_text, invoke } from '../bridge';
import { AlertLine, Heading } from '../lines';
import { useOpen } from '../store/use-store-read';
import type { Gate } from '../records';
import { AGREE, COMMON, count_label, trim_white_space } from '../texts';

export interface AgreeScreenProps {
  gate: Gate;
  on_gate: (gate: Gate) => void;
  on_back: () => void;
  on_next: () => void;
}

export function AgreeScreen({ gate, on_gate, on_back, on_next }: AgreeScreenProps) {
  const [typed, set_typed] = useState('');
  const [saving, set_saving] = useState(false);
  const [alert, set_alert] = useState('');
  const open = useOpen();
  const field_id = useId();

  if (gate.gate.kind === 'skipped') {
    return (
      <section className="screen">
        <Heading>{AGREE.skipped_heading}</Heading>
        <p className="lead">{gate.why}</p>
        <p>
          {AGREE.skipped_1}
          {count_label(gate.reviews, AGREE.review)}
          {AGREE.skipped_2}
        </p>
        <div className="actions">
          <button type="button" className="ghost" onClick={on_back}>
            {COMMON.back}
          </button>
          <button type="button" className="primary" onClick={on_next}>
            {AGREE.upload_mine}
          </button>
        </div>
      </section>
    );
  }

  // "Upload without reviews" sends "" and goes on whatever the answer; agreeing goes on only
  // once the answer is "accepted", else the screen shows the new gate.
  async function send(words: string, go_on_always: boolean) {
    set_saving(true);
    set_alert('');
    try {
      const answer = await invoke('agree', { typed: words });
      if (!open.current) return;
      on_gate(answer);
      if (go_on_always || answer.gate.kind === 'accepted') on_next();
    } catch (failure) {
      if (open.current) set_alert(error_text(failure));
    } finally {
      if (open.current) set_saving(false);
    }
  }

  const lines = gate.text.split('\n');
  const agreed = trim_white_space(typed) === AGREE.words;

  return (
    <section className="screen">
      <Heading>
        {AGREE.heading_1}
        {count_label(gate.reviews, AGREE.heading_review)}
        {AGREE.heading_2}
      </Heading>
      <p className="lead">{AGREE.lead}</p>
      <div className="terms">
        {lines.map((line, i) => (
          <p key={i}>{i === lines.length - 1 ? <strong>{line}</strong> : line}</p>
        ))}
      </div>
      <label className="field-label" htmlFor={field_id}>
        {AGREE.type_1}
        <strong>{AGREE.words}</strong>
        {AGREE.type_2}
      </label>
      <input
        id={field_id}
        className="field plain"
        autoComplete="off"
        autoCorrect="off"
        spellCheck={false}
        placeholder={AGREE.words}
        value={typed}
        onChange={(event) => set_typed(event.target.value)}
      />
      <AlertLine text={alert} />
      <div className="actions">
        <button type="button" className="ghost" disabled={saving} onClick={() => void send('', true)}>
          {AGREE.without}
        </button>
        <button type="button" className="primary" disabled={saving || !agreed} onClick={() => void send(typed, false)}>
          {saving ? COMMON.saving : AGREE.agree}
        </button>
      </div>
    </section>
  );
}
